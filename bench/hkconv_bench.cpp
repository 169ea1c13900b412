// Converts each corpus from UTF-8 to BIG5-HKSCS with every converter in one
// process and prints MB/s and the speed relative to glibc.
//
// Converters: our module(s), loaded from the shared object and driven through
// the host library; glibc's iconv(3); ICU's ucnv_convertEx; a flat-array
// converter of our own (decode, look up, write) as the practical limit; and
// memcpy. The input goes in 64 KiB chunks cut at character boundaries, the
// same chunks for everyone; the output of each chunk overwrites one buffer.
//
// These machines change speed by up to 2x from one second to the next, so
// each repetition runs every converter once over a corpus, in an order that
// rotates from one repetition to the next, and the ratio to glibc is taken
// within the repetition; the table gives medians over the repetitions.
//
// Characters without a counterpart become "?" in our converters and ICU;
// glibc skips them, as "iconv -c" does. On the "-mappable" corpora glibc
// converts everything and
// our output must equal glibc's except at the code points that differ by
// design, which --differences lists over the whole code space.
//
// A second table reads our module's BIG5-HKSCS output of each corpus back to
// UTF-8: the reverse module, glibc's BIG5-HKSCS to UTF-8, ICU's
// ibm-1375_P100-2008 to UTF-8, a flat-array decoder over the reverse
// module's own table, and memcpy, with the outputs compared.
// --direction forward or reverse runs one of the two tables.
//
// For callgrind: --only NAME runs one converter, and its timed passes run
// inside hkbench_measured_pass, which --toggle-collect can select.
#include <dlfcn.h>
#include <iconv.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "encodings/BIG5-HKSCS2008.h"
#include "host/hkconv_host.h"

#include "bench/bench_common.h"
#include "bench/converters.h"

using namespace hkbench;

namespace {

constexpr int MIN_REPS = 11;

// Chunks of at most CHUNK bytes of Big5 text, each ending at a character
// boundary (found by walking from the start: trail bytes look like leads).
std::vector<std::span<const char>> cut_big5_chunks(const std::string& text) {
    std::vector<std::span<const char>> chunks;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = pos;
        while (end < text.size()) {
            const std::size_t len =
                big5_length(reinterpret_cast<const unsigned char*>(text.data()) + end,
                            text.size() - end);
            if (end + len - pos > CHUNK) break;
            end += len;
        }
        end = std::min(end, text.size());
        chunks.emplace_back(text.data() + pos, end - pos);
        pos = end;
    }
    return chunks;
}

// Chunks of at most CHUNK bytes, each ending at a character boundary.
std::vector<std::span<const char>> cut_chunks(const std::string& text) {
    std::vector<std::span<const char>> chunks;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = std::min(pos + CHUNK, text.size());
        while (end < text.size() && end > pos && is_continuation(static_cast<unsigned char>(text[end])))
            --end;
        chunks.emplace_back(text.data() + pos, end - pos);
        pos = end;
    }
    return chunks;
}


// ---------------------------------------------------------------------------
// Passes.

struct corpus {
    std::string name;
    std::string text;
    std::vector<std::span<const char>> chunks;
};

// One pass over a corpus; with keep, everything written is appended to it.
std::size_t run_pass(converter& c, const corpus& cp, char* out, std::string* keep) {
    std::size_t total = 0;
    c.begin();
    for (const auto& chunk : cp.chunks) {
        const std::size_t n = c.convert(chunk, out, OUT_ROOM);
        if (keep) keep->append(out, n);
        total += n;
    }
    const std::size_t n = c.finish(out, OUT_ROOM);
    if (keep) keep->append(out, n);
    return total + n;
}

}  // namespace

// The timed passes, and only they, run inside this function, so that
// callgrind --toggle-collect=hkbench_measured_pass counts the conversion
// alone, without start-up and warm-up.
extern "C" std::size_t hkbench_measured_pass(converter& c, const corpus& cp, char* out);
extern "C" __attribute__((noinline)) std::size_t hkbench_measured_pass(converter& c,
                                                                       const corpus& cp, char* out) {
    return run_pass(c, cp, out, nullptr);
}

namespace {

// ---------------------------------------------------------------------------
// Differences between our module and glibc.

// What a converter writes for one character on its own, flushed; nullopt
// when it has no counterpart.
std::optional<std::string> ours_alone(module_converter& m, uint32_t cp) {
    char out[64];
    m.begin();
    const std::string in = utf8_encode(cp);
    std::size_t n = m.convert(in, out, sizeof out);
    n += m.finish(out + n, sizeof out - n);
    std::string s(out, n);
    if (s == "?" && cp != '?') return std::nullopt;
    return s;
}

std::optional<std::string> glibc_alone(glibc_converter& g, uint32_t cp) {
    char out[64];
    g.begin();
    const std::string in = utf8_encode(cp);
    std::size_t n = g.convert(in, out, sizeof out);
    n += g.finish(out + n, sizeof out - n);
    if (g.skipped()) return std::nullopt;
    return std::string(out, n);
}

std::string hex_bytes(const std::optional<std::string>& s) {
    if (!s) return "none";
    if (s->empty()) return "nothing";
    std::string r;
    for (const unsigned char ch : *s) {
        char b[4];
        std::snprintf(b, sizeof b, "%02X", ch);
        r += b;
    }
    return r;
}

struct difference {
    uint32_t cp;
    std::string ours;
    std::string glibc;
};

std::vector<difference> differences_over(module_converter& m, glibc_converter& g,
                                         const std::vector<uint32_t>& points) {
    std::vector<difference> diffs;
    for (const uint32_t cp : points) {
        const auto a = ours_alone(m, cp);
        const auto b = glibc_alone(g, cp);
        if (a != b) diffs.push_back({cp, hex_bytes(a), hex_bytes(b)});
    }
    return diffs;
}

// Prints differences, consecutive code points with the same outcome on one
// line when only their codes differ.
void print_differences(const std::vector<difference>& diffs) {
    for (std::size_t i = 0; i < diffs.size();) {
        std::size_t j = i + 1;
        const bool none_side = diffs[i].ours == "none" || diffs[i].glibc == "none";
        while (none_side && j < diffs.size() && diffs[j].cp == diffs[j - 1].cp + 1 &&
               diffs[j].ours == diffs[i].ours && diffs[j].glibc == diffs[i].glibc)
            ++j;
        if (j - i > 1)
            std::printf("  U+%04X..U+%04X (%zu)  ours %s  glibc %s\n", diffs[i].cp, diffs[j - 1].cp,
                        j - i, diffs[i].ours.c_str(), diffs[i].glibc.c_str());
        else
            std::printf("  U+%04X  ours %s  glibc %s\n", diffs[i].cp, diffs[i].ours.c_str(),
                        diffs[i].glibc.c_str());
        i = j;
    }
}

std::vector<uint32_t> distinct_code_points(const std::string& text) {
    std::vector<bool> seen(0x110000);
    std::vector<uint32_t> points;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const std::size_t len = utf8_length(p, static_cast<std::size_t>(end - p));
        uint32_t cp = len == 1 ? *p : (*p & (0x7Fu >> len));
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3Fu);
        if (cp >= 0x80 && cp < 0x110000 && !seen[cp]) {
            seen[cp] = true;
            points.push_back(cp);
        }
        p += len;
    }
    std::sort(points.begin(), points.end());
    return points;
}

// ---------------------------------------------------------------------------

struct options {
    std::vector<std::pair<std::string, std::filesystem::path>> modules;
    std::filesystem::path reverse;  // empty: beside the first module
    std::filesystem::path corpora = HKCONV_BENCH_CORPORA;
    std::vector<std::string> corpus_names = {"hk",   "hk-mappable",  "doc",
                                             "doc-mappable", "rand", "rand-mappable"};
    int reps = MIN_REPS;
    std::string only;
    std::string direction = "both";
    std::size_t slice = 0;
    bool verify = true;
    bool differences = false;
    std::filesystem::path results;  // empty: the tables are only printed
    // With a directory: glibc's iconv(3) through our module for glibc's
    // iconv found there, under this name, beside glibc's own BIG5-HKSCS.
    std::string gconv_name;
    std::filesystem::path gconv_dir;
};

void usage() {
    std::puts(
        "usage: hkconv_bench [--module NAME=PATH]... [--corpora DIR] [--corpus A,B,...]\n"
        "                    [--reps N] [--only CONVERTER] [--slice BYTES] [--no-verify]\n"
        "                    [--differences] [--reverse PATH] [--direction D]\n"
        "                    [--results FILE] [--gconv NAME=DIR]\n"
        "  --module       a module to measure (default: hkconv=../lib/iconv/UTF-8%BIG5-HKSCS2008.so\n"
        "                 beside this program); the first one also gives the flat array's table\n"
        "  --reverse      the BIG5-HKSCS to UTF-8 module that reads the first module's output\n"
        "                 back (default: BIG5-HKSCS2008%UTF-8.so beside the first module)\n"
        "  --direction    forward (UTF-8 to BIG5-HKSCS), reverse (the output read back) or both\n"
        "  --only         run one converter (for callgrind), no verification\n"
        "  --slice        use only the first BYTES of each corpus (cut at a character)\n"
        "  --differences  list every code point that our module and glibc convert differently\n"
        "                 (Big5 bytes; none: no counterpart; nothing: silently dropped)\n"
        "  --gconv        instead of the modules: glibc's iconv(3) from UTF-8 to BIG5-HKSCS2008\n"
        "                 through the module for glibc's iconv in DIR (as GCONV_PATH), named\n"
        "                 NAME, beside glibc's own BIG5-HKSCS; outputs compared\n"
        "  --results      also append each table's cells to FILE, one tab-separated line a\n"
        "                 cell (table, corpus, converter, median, its unit, glibc=RATIO),\n"
        "                 for bench/report.py");
}

std::vector<std::string> split_commas(const std::string& s) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= s.size()) {
        const std::size_t comma = std::min(s.find(',', pos), s.size());
        if (comma > pos) out.push_back(s.substr(pos, comma - pos));
        pos = comma + 1;
    }
    return out;
}

options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(std::string(a) + " needs a value");
            return argv[++i];
        };
        // NAME=PATH
        auto named = [&](const char* wanted) -> std::pair<std::string, std::string> {
            const std::string v = value();
            const std::size_t eq = v.find('=');
            if (eq == std::string::npos) die(std::string(a) + " wants " + wanted);
            return {v.substr(0, eq), v.substr(eq + 1)};
        };
        if (a == "--module") {
            o.modules.push_back(named("NAME=PATH"));
        } else if (a == "--gconv") {
            std::tie(o.gconv_name, o.gconv_dir) = named("NAME=DIR");
        } else if (a == "--reverse") {
            o.reverse = value();
        } else if (a == "--corpora") {
            o.corpora = value();
        } else if (a == "--corpus") {
            o.corpus_names = split_commas(value());
        } else if (a == "--reps") {
            o.reps = std::atoi(value().c_str());
        } else if (a == "--only") {
            o.only = value();
            o.verify = false;
        } else if (a == "--direction") {
            o.direction = value();
            if (o.direction != "forward" && o.direction != "reverse" && o.direction != "both")
                die("--direction wants forward, reverse or both");
        } else if (a == "--slice") {
            o.slice = std::strtoull(value().c_str(), nullptr, 0);
        } else if (a == "--no-verify") {
            o.verify = false;
        } else if (a == "--differences") {
            o.differences = true;
        } else if (a == "--results") {
            o.results = value();
        } else if (a == "--help" || a == "-h") {
            usage();
            std::exit(0);
        } else {
            usage();
            die("unknown argument " + std::string(a));
        }
    }
    const hkhost::codeset& utf8 = *hkhost::find_codeset(hkhost::UTF8_CODESET);
    const hkhost::codeset& big5 = *hkhost::find_codeset(hkhost::BIG5HKSCS2008_CODESET);
    if (o.modules.empty())
        o.modules.emplace_back("hkconv",
                               hkhost::default_module_dir() / hkhost::module_file_name(utf8, big5));
    if (o.reverse.empty())
        o.reverse = o.modules.front().second.parent_path() / hkhost::module_file_name(big5, utf8);
    if (o.reps < 1) die("--reps must be at least 1");
    if (o.only.empty() && o.reps < MIN_REPS) die("the table needs at least 11 repetitions");
    return o;
}

corpus load_corpus(const options& o, const std::string& name) {
    const std::filesystem::path path = o.corpora / name;
    std::ifstream f(path, std::ios::binary);
    if (!f) die("cannot read " + path.string() + " (run bench/make_corpora)");
    corpus c{name, std::string(std::istreambuf_iterator<char>(f), {}), {}};
    if (o.slice > 0 && o.slice < c.text.size()) {
        std::size_t end = o.slice;
        while (end > 0 && is_continuation(static_cast<unsigned char>(c.text[end]))) --end;
        c.text.resize(end);
    }
    c.chunks = cut_chunks(c.text);
    return c;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Appends to seconds[converter] one timed pass of every converter per
// repetition, in an order that rotates from one repetition to the next.
void time_passes(const std::vector<converter*>& run, const corpus& cp, int reps, char* out,
                 std::vector<std::vector<double>>& seconds) {
    for (int r = 0; r < reps; ++r) {
        for (std::size_t k = 0; k < run.size(); ++k) {
            const std::size_t i = (k + static_cast<std::size_t>(r)) % run.size();
            const auto t0 = std::chrono::steady_clock::now();
            hkbench_measured_pass(*run[i], cp, out);
            const auto t1 = std::chrono::steady_clock::now();
            seconds[i].push_back(std::chrono::duration<double>(t1 - t0).count());
        }
    }
}

// Appends the tables' cells to a file of tab-separated lines (bench/report.py
// reads them): table, corpus, converter, value, unit, and the ratio to
// glibc as glibc=RATIO when there is one.
class results_file {
public:
    explicit results_file(const std::filesystem::path& path)
        : file_(path.empty() ? nullptr : std::fopen(path.c_str(), "a")) {
        if (!path.empty() && file_ == nullptr) die("cannot append to " + path.string());
    }
    ~results_file() {
        if (file_ != nullptr) std::fclose(file_);
    }
    results_file(const results_file&) = delete;
    results_file& operator=(const results_file&) = delete;

    void add(const char* table, const std::string& corpus, const std::string& converter,
             double mb_per_s, std::optional<double> ratio) {
        if (file_ == nullptr) return;
        std::fprintf(file_, "%s\t%s\t%s\t%.1f\tMB/s\t", table, corpus.c_str(), converter.c_str(),
                     mb_per_s);
        if (ratio) std::fprintf(file_, "glibc=%.3f", *ratio);
        std::fprintf(file_, "\n");
    }

private:
    std::FILE* file_;
};

// Median MB/s of each converter on each corpus, with the median of the
// paired ratios to glibc when glibc ran (glibc_index >= 0); each cell also
// goes to results as a line of the table named.
void print_table(const std::vector<corpus>& corpora, const std::vector<converter*>& run,
                 int glibc_index, const std::vector<std::vector<std::vector<double>>>& seconds,
                 int reps, results_file& results, const char* table) {
    const bool paired = glibc_index >= 0;
    std::printf("\n%d repetitions after a warm-up, %zu KiB chunks; median MB/s (10^6 bytes of input "
                "a second)%s\n",
                reps, CHUNK / 1024, paired ? " and median of the paired ratios to glibc" : "");
    std::printf("%-18s %8s", "corpus", "MB");
    for (converter* c : run) std::printf(" %20s", c->name().c_str());
    std::printf("\n");
    for (std::size_t ci = 0; ci < corpora.size(); ++ci) {
        const double mb = static_cast<double>(corpora[ci].text.size()) / 1e6;
        std::printf("%-18s %8.2f", corpora[ci].name.c_str(), mb);
        for (std::size_t i = 0; i < run.size(); ++i) {
            std::vector<double> speed;
            std::vector<double> ratio;
            for (int r = 0; r < reps; ++r) {
                speed.push_back(mb / seconds[ci][i][r]);
                if (paired) ratio.push_back(seconds[ci][glibc_index][r] / seconds[ci][i][r]);
            }
            results.add(table, corpora[ci].name, run[i]->name(), median(speed),
                        paired ? std::optional<double>(median(ratio)) : std::nullopt);
            char cell[64];
            if (paired)
                std::snprintf(cell, sizeof cell, "%.0f (%.2fx)", median(speed), median(ratio));
            else
                std::snprintf(cell, sizeof cell, "%.0f", median(speed));
            std::printf(" %20s", cell);
        }
        std::printf("\n");
    }
}

// Big5 to UTF-8: our module's output of each corpus read back by the
// reverse module and its peers, outputs compared, timed like the forward
// table.
void read_back(const options& opt, converter& ours, const std::vector<corpus>& corpora,
               char* out, results_file& results) {
    auto loaded = hkhost::module::load(opt.reverse);
    if (auto* err = std::get_if<hkhost::load_error>(&loaded)) die(err->message);
    const hkhost::module reverse = std::get<hkhost::module>(std::move(loaded));
    void* lib = dlopen(reverse.path().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    const auto* table = lib ? static_cast<const code_pair*>(dlsym(lib, "big5hk2008_unicode_tab")) : nullptr;
    if (table == nullptr) die("no big5hk2008_unicode_tab in " + opt.reverse.string());

    module_converter ours_back(opt.modules[0].first, reverse);
    glibc_converter glibc_back(true);
    icu_converter icu_back(true);
    flat_reverse_converter flat_back(table, UNICODE_BIG5HK2008_ROWS);
    memcpy_converter copy;
    std::vector<converter*> back;
    for (converter* c : std::initializer_list<converter*>{&ours_back, &glibc_back, &icu_back,
                                                          &flat_back, &copy})
        if (opt.only.empty() || c->name() == opt.only) back.push_back(c);
    if (back.empty()) die("no converter named " + opt.only);
    const auto glibc_at = std::find(back.begin(), back.end(), &glibc_back);
    const int glibc_index = glibc_at == back.end() ? -1 : static_cast<int>(glibc_at - back.begin());

    std::vector<corpus> big5;
    std::vector<std::vector<std::vector<double>>> seconds(
        corpora.size(), std::vector<std::vector<double>>(back.size()));
    std::printf("\n== BIG5-HKSCS to UTF-8: %s's output of each corpus read back by %s\n",
                ours.name().c_str(), opt.reverse.c_str());
    for (std::size_t ci = 0; ci < corpora.size(); ++ci) {
        std::string text;
        run_pass(ours, corpora[ci], out, &text);
        big5.push_back({corpora[ci].name + ".big5", std::move(text), {}});
        big5.back().chunks = cut_big5_chunks(big5.back().text);
        const corpus& cp = big5.back();
        std::printf("%-18s %zu bytes\n", cp.name.c_str(), cp.text.size());
        // Warm-up, keeping the outputs for the comparison.
        std::map<converter*, std::string> outputs;
        bool glibc_skipped = false;
        for (converter* c : back) {
            run_pass(*c, cp, out, opt.verify ? &outputs[c] : nullptr);
            if (c == &glibc_back) glibc_skipped = glibc_back.skipped();
        }
        time_passes(back, cp, opt.reps, out, seconds[ci]);
        if (!opt.verify) continue;
        const std::string& mine = outputs[&ours_back];
        // Our output holds U+FFFD only as A15A, which glibc refuses; flat
        // does not decompose.
        std::printf("%-18s %s output %s the corpus; %s glibc's%s, %s ICU's, %s flat's\n",
                    cp.name.c_str(), ours_back.name().c_str(),
                    mine == corpora[ci].text ? "equals" : "differs from",
                    mine == outputs[&glibc_back] ? "equals" : "differs from",
                    glibc_skipped ? " (glibc skipped codes)" : "",
                    mine == outputs[&icu_back] ? "equals" : "differs from",
                    mine == outputs[&flat_back] ? "equals" : "differs from");
    }
    print_table(big5, back, glibc_index, seconds, opt.reps, results, "module-reverse");
}

}  // namespace

// glibc's iconv(3) through our module for glibc's iconv beside glibc's own
// BIG5-HKSCS, both a conversion of glibc's from UTF-8, timed like the
// modules; its output must be the first module's (which converts as the
// module for glibc's iconv of the same build).
static int compare_gconv(const options& opt) {
    // glibc reads GCONV_PATH once, at the first iconv_open.
    if (setenv("GCONV_PATH", opt.gconv_dir.c_str(), 1) != 0) die("setenv failed");
    glibc_converter glibc;
    glibc_converter ours(opt.gconv_name, "BIG5-HKSCS2008//IGNORE", "UTF-8", true);
    auto loaded = hkhost::module::load(opt.modules.front().second);
    if (auto* err = std::get_if<hkhost::load_error>(&loaded)) die(err->message);
    module_converter module(opt.modules.front().first, std::get<hkhost::module>(loaded));
    const std::vector<converter*> run = {&glibc, &ours};
    std::vector<corpus> corpora;
    for (const auto& name : opt.corpus_names) corpora.push_back(load_corpus(opt, name));
    std::vector<char> out(OUT_ROOM);
    std::vector<std::vector<std::vector<double>>> seconds(
        corpora.size(), std::vector<std::vector<double>>(run.size()));
    bool equal = true;
    for (std::size_t ci = 0; ci < corpora.size(); ++ci) {
        std::string module_out;
        std::string ours_out;
        run_pass(glibc, corpora[ci], out.data(), nullptr);
        run_pass(module, corpora[ci], out.data(), &module_out);
        run_pass(ours, corpora[ci], out.data(), &ours_out);
        // Where glibc skips a character, ours under //IGNORE skips it too,
        // and the module writes "?".
        if (glibc.skipped()) {
            std::printf("%-14s glibc skips characters that it cannot convert: not compared\n",
                        corpora[ci].name.c_str());
        } else if (module_out != ours_out) {
            std::printf("%-14s %s output differs from %s's\n", corpora[ci].name.c_str(),
                        ours.name().c_str(), module.name().c_str());
            equal = false;
        }
        time_passes(run, corpora[ci], opt.reps, out.data(), seconds[ci]);
    }
    results_file results(opt.results);
    print_table(corpora, run, 0, seconds, opt.reps, results, "gconv-module");
    return equal ? 0 : 2;
}

int main(int argc, char** argv) {
    const options opt = parse(argc, argv);
    if (!opt.gconv_dir.empty()) return compare_gconv(opt);

    std::vector<hkhost::module> modules;
    for (const auto& [name, path] : opt.modules) {
        auto loaded = hkhost::module::load(path);
        if (auto* err = std::get_if<hkhost::load_error>(&loaded)) die(err->message);
        modules.push_back(std::get<hkhost::module>(std::move(loaded)));
    }
    // The module's own table, for the flat array; the loader hands out the
    // library that the host already holds.
    void* lib = dlopen(modules[0].path().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    const auto* table = lib ? static_cast<const code_pair*>(dlsym(lib, "unicode_big5hk2008_tab")) : nullptr;
    if (table == nullptr) die("no unicode_big5hk2008_tab in " + modules[0].path().string());

    std::vector<std::unique_ptr<converter>> convs;
    for (std::size_t i = 0; i < modules.size(); ++i)
        convs.push_back(std::make_unique<module_converter>(opt.modules[i].first, modules[i]));
    auto owned_glibc = std::make_unique<glibc_converter>();
    glibc_converter* glibc = owned_glibc.get();
    convs.push_back(std::move(owned_glibc));
    convs.push_back(std::make_unique<icu_converter>());
    convs.push_back(std::make_unique<flat_converter>(table));
    convs.push_back(std::make_unique<memcpy_converter>());
    auto* ours = static_cast<module_converter*>(convs[0].get());

    if (opt.differences) {
        std::vector<uint32_t> all;
        for (uint32_t cp = 0x80; cp < 0x110000; ++cp)
            if (cp < 0xD800 || cp > 0xDFFF) all.push_back(cp);
        const auto diffs = differences_over(*ours, *glibc, all);
        std::printf("Code points that %s and glibc convert differently (Big5 bytes, or none): %zu\n",
                    ours->name().c_str(), diffs.size());
        print_differences(diffs);
        if (opt.corpus_names.empty()) return 0;
    }

    const bool forward = opt.direction != "reverse";
    std::vector<converter*> run;
    for (auto& c : convs)
        if (forward && (opt.only.empty() || c->name() == opt.only)) run.push_back(c.get());
    if (forward && run.empty()) die("no converter named " + opt.only);

    std::vector<corpus> corpora;
    for (const auto& name : opt.corpus_names) corpora.push_back(load_corpus(opt, name));

    std::vector<char> out(OUT_ROOM);
    const int glibc_index = [&] {
        for (std::size_t i = 0; i < run.size(); ++i)
            if (run[i] == glibc) return static_cast<int>(i);
        return -1;
    }();

    // seconds[corpus][converter][repetition]
    std::vector<std::vector<std::vector<double>>> seconds(
        corpora.size(), std::vector<std::vector<double>>(run.size()));
    bool explained = true;

    for (std::size_t ci = 0; ci < corpora.size(); ++ci) {
        const corpus& cp = corpora[ci];
        // Warm-up, keeping the outputs for the comparison.
        std::map<converter*, std::string> outputs;
        bool glibc_skipped = false;
        for (converter* c : run) {
            run_pass(*c, cp, out.data(), opt.verify ? &outputs[c] : nullptr);
            if (c == glibc) glibc_skipped = glibc->skipped();
        }
        time_passes(run, cp, opt.reps, out.data(), seconds[ci]);
        if (!opt.verify || run.empty()) continue;
        const std::string& mine = outputs[ours];
        if (outputs[run.back()] != cp.text) die("memcpy: copy differs");
        for (converter* c : run) {
            if (c == ours || c == run.back()) continue;
            const bool equal = outputs[c] == mine;
            const bool strict = c == glibc && !glibc_skipped;
            if (c == glibc) {
                if (!strict) {
                    std::printf("%-14s glibc skips characters that it cannot convert: not compared\n",
                                cp.name.c_str());
                    continue;
                }
                std::printf("%-14s glibc converts everything; %s output %s glibc's (%zu bytes)\n",
                            cp.name.c_str(), ours->name().c_str(),
                            equal ? "equals" : "differs from", mine.size());
                if (!equal) {
                    const auto diffs = differences_over(*ours, *glibc, distinct_code_points(cp.text));
                    if (diffs.empty()) {
                        // Every character alone converts alike: the difference
                        // comes from context, which nothing here explains.
                        explained = false;
                        std::printf("  yet every code point of %s alone converts alike\n",
                                    cp.name.c_str());
                    } else {
                        std::printf("  code points of %s converted differently:\n",
                                    cp.name.c_str());
                        print_differences(diffs);
                    }
                }
            } else if (!equal) {
                std::printf("%-14s %s output differs from %s's\n", cp.name.c_str(),
                            c->name().c_str(), ours->name().c_str());
            }
        }
    }

    results_file results(opt.results);
    if (forward) print_table(corpora, run, glibc_index, seconds, opt.reps, results, "module-forward");


    if (opt.direction != "forward" && std::filesystem::exists(opt.reverse))
        read_back(opt, *ours, corpora, out.data(), results);
    return explained ? 0 : 2;
}
