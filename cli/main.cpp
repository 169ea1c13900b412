// hkconv: converts text between the code sets of the installed conversion
// modules, UTF-8 to BIG5-HKSCS first of all, in the manner of iconv(1).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/batch.h"
#include "cli/convert.h"
#include "cli/input.h"
#include "cli/options.h"
#include "cli/output.h"
#include "host/hkconv_host.h"
#include "simd/big5_paths.h"

#ifndef HKCONV_VERSION
// A build that defines HKCONV_VERSION keeps its own value; without one, --version prints "hkconv
// unknown".
#define HKCONV_VERSION "unknown"
#endif

namespace {

using namespace hkcli;

// Both lines go to standard error, so a redirected conversion never gets them mixed into its text.
int usage_error(const std::string& message) {
    print_error(message);
    std::fprintf(stderr, "Try 'hkconv --help' for more information.\n");
    return exit_trouble;
}

// A relative --module-dir is resolved against the working directory, then "." and ".." are removed
// by spelling alone: "../lib/./iconv" given in /opt/bin becomes /opt/lib/iconv. Where no absolute
// path can be made, the path is used as it was given.
std::filesystem::path module_dir(const options& opts) {
    if (!opts.module_dir) return hkhost::default_module_dir();
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(*opts.module_dir, ec);
    return (ec ? std::filesystem::path(*opts.module_dir) : dir).lexically_normal();
}

int list(const std::filesystem::path& dir) {
    std::printf("Conversions in %s:\n", dir.c_str());
    auto found = hkhost::list_conversions(dir);
    if (found.empty()) std::printf("  (none)\n");
    for (const auto& c : found) std::printf("  %s to %s\n", c.from.c_str(), c.to.c_str());
    std::printf("Code-set names (case does not matter):\n");
    for (const auto& cs : hkhost::codesets()) {
        std::string aliases;
        // The separator goes in only once aliases holds something, so two names come out as "A, B"
        // and a single one without a comma.
        for (std::string_view a : cs.aliases) aliases += (aliases.empty() ? "" : ", ") + std::string(a);
        // A string_view need not end in a NUL, which %s relies on, so the name is copied into a
        // std::string first.
        std::printf("  %-16s %s\n", std::string(cs.name).c_str(), aliases.c_str());
    }
    return exit_ok;
}

int version(const std::filesystem::path& dir) {
    std::printf("hkconv %s\n", HKCONV_VERSION);
    std::printf("modules: %s\n", dir.c_str());
    // The modules choose their vector path by this rule, on this processor.
    std::printf("vector path: %s\n", hksimd::isa_name(hksimd::best_of(hkconv::BIG5_ISAS)).data());
    return exit_ok;
}

// Standard output as a whole: what was printed reached it, or the status
// says it did not.
int finish_stdout(int status) {
    // The flush brings out errors of text still in the buffer, and ferror remembers those of
    // earlier writes. Either one overrides the status passed in, even a success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        print_error(std::string("cannot write standard output: ") + std::strerror(errno));
        return exit_trouble;
    }
    return status;
}

// Where several of these options are given, one answer is printed: help goes before usage, then
// version, then the list.
int run_informational(const options& opts, const std::filesystem::path& dir) {
    if (opts.help || opts.usage) {
        std::fputs(opts.help ? help_text : usage_text, stdout);
        return finish_stdout(exit_ok);
    }
    if (opts.version) return finish_stdout(version(dir));
    return finish_stdout(list(dir));
}

// The destination of the run, or null after saying why there is none.
std::unique_ptr<output> open_output(const options& opts, const std::vector<std::string>& files) {
    if (!opts.output) return output::standard_output();
    std::string error;
    std::unique_ptr<output> out = output::open_apart_from(*opts.output, files, error);
    if (!out) print_error(error);
    return out;
}

// What run() needs after the last input: worst becomes the exit status, and output_complete
// chooses between commit and discard of a file given with -o.
struct inputs_outcome {
    exit_status worst = exit_ok;
    bool output_complete = true;  // nothing stopped short and something was read
};

// Converts (or checks) the inputs in order. Inputs that cannot be read are
// reported and skipped, as iconv does; when none could be read there is
// nothing to show for the run.
inputs_outcome convert_inputs(converter& conv, const std::vector<std::string>& files,
                              const options& opts) {
    inputs_outcome done;
    std::size_t unreadable = 0;
    for (const std::string& f : files) {
        std::string error;
        std::optional<input> in = f == "-" ? input::standard_input() : input::open(f, error);
        if (!in) {
            print_error(error);
            ++unreadable;
            continue;
        }
        file_outcome o = opts.check ? conv.check(*in) : conv.convert(*in);
        // std::max goes by the value of the status, so a later input that converts well cannot
        // hide the trouble of an earlier one.
        done.worst = std::max(done.worst, o.status);
        // An input may open and still fail while being read; it counts the same as one that could
        // not be opened.
        if (o.end == file_end::unreadable) ++unreadable;
        // A conversion ends at the first input that stopped, while a check goes on, so that its
        // report covers the remaining files too.
        if (o.end == file_end::stopped) {
            done.output_complete = false;
            if (!opts.check) break;
        }
    }
    // With one of three files unreadable the status is at least exit_conversion; with all three it
    // is exit_trouble.
    if (unreadable > 0)
        done.worst = std::max(done.worst, unreadable == files.size() ? exit_trouble : exit_conversion);
    if (unreadable == files.size()) done.output_complete = false;
    return done;
}

int run(const options& opts) {
    std::filesystem::path dir = module_dir(opts);
    if (opts.help || opts.usage || opts.version || opts.list) return run_informational(opts, dir);

    // The source is looked up before the target is named, since its family decides the default
    // target.
    const hkhost::codeset* from = hkhost::find_codeset(opts.from);
    if (from == nullptr) {
        print_error("unknown code set '" + opts.from + "'; try 'hkconv -l'");
        return exit_trouble;
    }
    // From Big5-HKSCS the only sensible default target is UTF-8.
    const std::string to_name =
        !opts.to.empty() ? opts.to
                         : std::string(from->family == hkhost::codeset_family::big5
                                           ? hkhost::UTF8_CODESET
                                           : hkhost::BIG5HKSCS2008_CODESET);
    const hkhost::codeset* to = hkhost::find_codeset(to_name);
    if (to == nullptr) {
        print_error("unknown code set '" + to_name + "'; try 'hkconv -l'");
        return exit_trouble;
    }
    auto found = hkhost::find_module(dir, opts.from, to_name);
    if (auto* e = std::get_if<hkhost::load_error>(&found)) {
        print_error(e->message +
                    (e->code == hkhost::load_status::no_module ? "; try 'hkconv -l'" : ""));
        return exit_trouble;
    }
    const hkhost::module& mod = std::get<hkhost::module>(found);
    // Batch runs leave here, before the single output is opened and before an empty file list is
    // taken to mean standard input.
    if (batch_mode(opts)) return finish_stdout(run_batch(mod, *from, *to, opts));

    std::vector<std::string> files = opts.files;
    if (files.empty()) files.emplace_back("-");
    // The output is opened before any input is converted, so a destination that cannot be used
    // ends the run at once. It must outlive conv, which is given a reference to it.
    std::unique_ptr<output> out = open_output(opts, files);
    if (!out) return exit_trouble;
    converter conv(mod, *from, *to, opts, *out);
    const inputs_outcome done = convert_inputs(conv, files, opts);
    exit_status worst = done.worst;
    if (opts.output) {
        if (done.output_complete) {
            if (!out->commit()) {
                print_error(out->error());
                // A commit that was refused counts as a conversion failure, any other failed
                // commit as trouble; a worse status from the inputs stays.
                worst = std::max(worst, out->refused() ? exit_conversion : exit_trouble);
            }
        } else {
            out->discard();
        }
    }
    if (opts.verbose && !opts.check) print_error(summary(conv.sum(), opts));
    return finish_stdout(worst);
}

}  // namespace

int main(int argc, char** argv) {
    parsed_options parsed = parse_options(argc, argv);
    if (!parsed.error.empty()) return usage_error(parsed.error);
    return run(parsed.opts);
}
