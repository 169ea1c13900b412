#include "cli/batch.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "cli/convert.h"
#include "cli/output_group.h"
#include "cli/parallel.h"
#include "cli/pieces.h"
#include "cli/progress.h"
#include "cli/stream.h"
#include "cli/summary.h"
#include "cli/walk.h"

namespace hkcli {

namespace {

namespace fs = std::filesystem;

// What became of one input, and what its conversion would have printed.
struct job_result {
    captured_text text;
    file_outcome outcome;
    counts sum;
    std::optional<check_report> found;
    // A destination converted whole, which waits for the commit of its group.
    std::unique_ptr<output> pending;
};

// The destinations converted are committed in groups of files in their
// order, so that the syncs that make them last through a power loss are
// paid once for a group. A group is committed once it holds as many files
// as the limit on open files allows (at most half the outputs that may
// wait at once) or this many bytes, before a file that would take it past
// that, and whenever the next file is slow to come, so that no converted
// file waits for long.
constexpr std::size_t largest_group = most_waiting_outputs / 2;
constexpr std::size_t smallest_group = 16;
constexpr std::uint64_t group_bytes = 8 << 20;

// Freeing a replaced file mostly waits for the disk (on a file system that
// discards freed blocks, for each file), not for a processor: the files of
// a group are closed by at least this many threads, whatever the jobs, so
// that a group's are freed before the next group's are given.
constexpr unsigned least_closing_threads = 8;

// Each file of a group holds its new text open until the group is
// committed, as many more may wait to be taken meanwhile, and the files
// that two groups replaced may still be closing: four descriptors a file of
// a group, beside a few for the rest. The limit is raised as far as the
// system lets, and the groups are as large as it then allows.
std::size_t files_per_group() {
    constexpr rlim_t per_file = 4, others = 64;
    constexpr rlim_t wanted = largest_group * per_file + others;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return smallest_group;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(limit.rlim_max, wanted);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return largest_group;
    const rlim_t room = limit.rlim_cur > others ? (limit.rlim_cur - others) / per_file : 0;
    return std::max<std::size_t>(smallest_group, static_cast<std::size_t>(room));
}

// Creates the directories of dest below the output directory. None of them
// may be anything but a directory, a link least of all, so that no name from
// the walk leads a write out of the output tree.
bool make_parents(const std::string& output_dir, const std::string& dest, std::string& error) {
    std::error_code ec;
    fs::create_directories(output_dir, ec);
    if (ec) {
        error = "cannot create the directory " + output_dir + ": " + ec.message();
        return false;
    }
    const fs::path rel = fs::path(dest).lexically_relative(output_dir).parent_path();
    fs::path at = output_dir;
    for (const fs::path& part : rel) {
        at /= part;
        struct stat st;
        if (lstat(at.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            error = "cannot write " + dest + ": " + at.string() + " is not a directory";
            return false;
        }
        if (mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) {
            error = "cannot create the directory " + at.string() + ": " + std::strerror(errno);
            return false;
        }
    }
    // An existing link at the destination is followed only within the tree.
    struct stat st;
    if (lstat(dest.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        const fs::path target = fs::weakly_canonical(dest, ec);
        const fs::path tree = fs::weakly_canonical(output_dir, ec);
        auto [t, p] = std::mismatch(tree.begin(), tree.end(), target.begin(), target.end());
        if (ec || t != tree.end()) {
            error = "cannot write " + dest + ": a symbolic link out of the output directory";
            return false;
        }
    }
    return true;
}

// Each file's conversion takes buffers of a few megabytes, of which a small
// file touches a few pages. Kept in the heap when freed, rather than given
// back to the system and asked for again, they come back to the next file
// with those pages already there: thousands of small files then make no
// system call and take no page fault for them.
void keep_buffers_for_reuse() {
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

class batch {
public:
    batch(const hkhost::module& mod, const hkhost::codeset& from, const hkhost::codeset& to,
          const options& opts)
        : mod_(mod), from_(from), to_(to), opts_(opts), tree_(from, to, opts.json) {}

    int run();

private:
    bool own_destinations() const { return opts_.in_place || opts_.output_dir.has_value(); }
    bool tree_report_wanted() const { return opts_.check && (opts_.recursive || opts_.json); }
    unsigned processors() const;
    unsigned threads() const;
    bool worth_cutting(const input& in) const;
    bool open_stream();
    job_result convert_job(const job& j);
    void convert_into(const job& j, input& in, job_result& r);
    file_outcome write_destination(const job& j, input& in, job_result& r);
    file_outcome abandon(const job& j, output& out, file_outcome o);
    void take(std::size_t i, job_result& r);
    void commit_group();
    void settle(const job& j, job_result& r, commit_result c);
    void show(const job& j, job_result& r);
    int finish();

    const hkhost::module& mod_;
    const hkhost::codeset& from_;
    const hkhost::codeset& to_;
    const options& opts_;
    job_list list_;
    std::unique_ptr<output> stream_;        // standard output, or -o
    std::optional<converter> stream_conv_;  // one for all inputs written to the stream
    tree_report tree_;
    counts sum_;
    exit_status worst_ = exit_ok;
    std::size_t unreadable_ = 0;
    std::size_t converted_ = 0;  // files converted to their end and kept
    std::atomic<bool> halted_{false};  // an input stopped short: the stream ends there
    std::optional<progress> progress_;
    struct waiting {
        std::size_t index;
        job_result result;
    };
    std::size_t group_files_ = files_per_group();
    std::vector<waiting> group_;  // taken, not yet committed nor shown
    std::uint64_t group_size_ = 0;
    std::optional<replaced_files> replaced_;
};

unsigned batch::processors() const {
    return opts_.jobs != 0 ? opts_.jobs : std::min(available_processors(), max_jobs);
}

unsigned batch::threads() const {
    // Inputs written one after the other to a single stream go in order.
    return !own_destinations() && !opts_.check ? 1 : processors();
}

// A large regular file written to the run's stream is cut into pieces for
// the jobs, unless the conversion is by whole-string calls.
bool batch::worth_cutting(const input& in) const {
    struct stat st;
    return processors() > 1 && !opts_.string_mode && fstat(in.fd(), &st) == 0 &&
           S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= smallest_file_to_cut;
}

bool batch::open_stream() {
    stream_ = output::standard_output();
    if (!opts_.output) return true;
    std::vector<std::string> inputs;
    for (const job& j : list_.jobs) inputs.push_back(j.path);
    std::string error;
    stream_ = output::open_apart_from(*opts_.output, inputs, error);
    if (!stream_) print_error(error);
    return stream_ != nullptr;
}

job_result batch::convert_job(const job& j) {
    job_result r;
    capture_messages(&r.text);
    std::string error;
    std::optional<input> in = j.path == "-" ? input::standard_input() : input::open(j.path, error);
    if (in) {
        convert_into(j, *in, r);
    } else {
        print_error(error);
        r.outcome = {exit_conversion, file_end::unreadable};
    }
    capture_messages(nullptr);
    return r;
}

void batch::convert_into(const job& j, input& in, job_result& r) {
    if (opts_.check) {
        r.found.emplace();
        const setup s{mod_, from_, to_, opts_, *stream_};
        r.outcome = stream_input(s, in, true, r.sum, &*r.found);
    } else if (!j.destination.empty()) {
        r.outcome = write_destination(j, in, r);
    } else if (worth_cutting(in)) {
        const setup s{mod_, from_, to_, opts_, *stream_};
        r.outcome = convert_in_pieces(s, in, processors(), r.sum);
    } else {
        // Counted in the stream's converter, for all its inputs.
        r.outcome = stream_conv_->convert(in);
    }
}

// Converts into a temporary file for the destination, which is committed
// with its group only when the whole conversion succeeded and the run was
// not interrupted; in place, only while the file is still the one that was
// read.
file_outcome batch::write_destination(const job& j, input& in, job_result& r) {
    std::string error;
    if (opts_.output_dir && !make_parents(*opts_.output_dir, j.destination, error)) {
        print_error(j.path + ": " + error);
        return {exit_trouble, file_end::stopped};
    }
    if (opts_.output_dir && same_file(j.path, j.destination)) {
        print_error("the output file " + j.destination + " is also an input file");
        return {exit_trouble, file_end::stopped};
    }
    // A new file in the mirror is no more open to others than its input.
    struct stat st;
    const bool read_state = fstat(in.fd(), &st) == 0;
    const mode_t mode = read_state ? (st.st_mode & 0666) : 0666;
    std::unique_ptr<output> out = output::open(j.destination, error, mode);
    if (!out) {
        print_error(error);
        return {exit_trouble, file_end::stopped};
    }
    if (opts_.in_place && read_state) out->expect_unchanged(st);
    if (opts_.backup) out->keep_backup(*opts_.backup);
    converter conv(mod_, from_, to_, opts_, *out);
    conv.skip_translit_check();
    const file_outcome o = conv.convert(in);
    r.sum = conv.sum();
    if (o.end == file_end::converted && output::stop_requested() == 0) {
        r.pending = std::move(out);
        return o;
    }
    return abandon(j, *out, o);
}

// Drops the new text of a destination that was not committed, and says so
// where the destination is as it was.
file_outcome batch::abandon(const job& j, output& out, file_outcome o) {
    out.discard();
    if (out.untouched())
        print_error(j.path + (opts_.in_place ? ": left as it was" : ": " + j.destination + " not written"));
    // Even a file converted to its end is not done when its text is dropped.
    const file_end end = o.end == file_end::converted ? file_end::stopped : o.end;
    return {std::max(o.status, exit_conversion), end};
}

// On the thread that started the batch, in the order of the inputs: a
// destination joins the group, which is committed when it is full; other
// results are shown at once.
void batch::take(std::size_t i, job_result& r) {
    const auto& jobs = list_.jobs;
    if (!own_destinations()) {
        show(jobs[i], r);
        return;
    }
    group_size_ += jobs[i].size;
    group_.push_back({i, std::move(r)});
    const bool next_overflows = i + 1 < jobs.size() && group_size_ + jobs[i + 1].size > group_bytes;
    if (group_.size() >= group_files_ || group_size_ >= group_bytes || next_overflows) commit_group();
}

// Commits the destinations of the group together, then shows each file's
// messages, the commit's among them, in order.
void batch::commit_group() {
    std::vector<waiting_output> outputs;
    for (waiting& w : group_) outputs.push_back({w.result.pending.get(), &w.result.text});
    const std::vector<commit_result> results = commit_together(outputs, *replaced_);
    for (std::size_t k = 0; k < group_.size(); ++k) {
        const job& j = list_.jobs[group_[k].index];
        settle(j, group_[k].result, results[k]);
        show(j, group_[k].result);
    }
    group_.clear();
    group_size_ = 0;
}

// What the commit of a destination leaves to say, said as the job would
// have said it.
void batch::settle(const job& j, job_result& r, commit_result c) {
    const std::unique_ptr<output> out = std::move(r.pending);
    if (!out || c == commit_result::committed) return;
    capture_messages(&r.text);
    file_outcome o = r.outcome;
    if (c == commit_result::failed) {
        print_error(out->error());
        o = {out->refused() ? exit_conversion : exit_trouble, file_end::stopped};
    }
    r.outcome = abandon(j, *out, o);
    capture_messages(nullptr);
}

// Prints what the job printed, and counts it.
void batch::show(const job& j, job_result& r) {
    if (progress_) progress_->clear();
    if (tree_report_wanted()) {
        if (r.outcome.end == file_end::unreadable) tree_.add_unreadable(j.path);
        else if (r.found) tree_.add_file(j.path, r.sum.bytes_in, *r.found,
                                         r.text.out.substr(0, r.text.out.find('\n')));
    } else {
        std::fputs(r.text.out.c_str(), stdout);
    }
    std::fflush(stdout);
    std::fputs(r.text.err.c_str(), stderr);
    sum_.add(r.sum);
    worst_ = std::max(worst_, r.outcome.status);
    if (r.outcome.end == file_end::unreadable) ++unreadable_;
    if (r.outcome.end == file_end::converted) ++converted_;
    // One stream holds nothing after an input that stopped short, as when
    // the files are converted one by one.
    if (r.outcome.end == file_end::stopped && stream_conv_) halted_ = true;
    if (progress_) progress_->file_done(j.size);
}

int batch::run() {
    list_ = list_jobs(opts_);
    if (list_.trouble) worst_ = exit_conversion;
    if (list_.jobs.empty()) return list_.trouble ? exit_trouble : exit_ok;
    if (!open_stream()) return exit_trouble;
    warn_if_no_transliteration(mod_, opts_);
    // The module loads the transliteration library with each conversion it
    // opens and unloads it with the last one closed: one conversion held
    // for the run spares every file a load and an unload (after the check
    // above, which looks for the load).
    const auto held = mod_.open();
    if (!own_destinations() && !opts_.check) {
        stream_conv_.emplace(mod_, from_, to_, opts_, *stream_);
        stream_conv_->skip_translit_check();
    }
    if (own_destinations() || opts_.check) output::stop_at_signals();
    // Where every file is converted whole by one job (no file is cut into
    // pieces held in memory).
    if (own_destinations() && list_.jobs.size() > 1) keep_buffers_for_reuse();
    replaced_.emplace(std::max(processors(), least_closing_threads));
    std::uint64_t bytes = 0;
    for (const job& j : list_.jobs) bytes += j.size;
    // No line between converted text on a terminal either.
    const bool text_on_terminal = stream_conv_ && !opts_.output && isatty(STDOUT_FILENO) == 1;
    progress_.emplace(!opts_.silent && !text_on_terminal, list_.jobs.size(), bytes);

    const auto& jobs = list_.jobs;
    run_in_order<job_result>(
        // How far the jobs may run ahead of the file last taken: with a full
        // group, within the outputs that may wait at once.
        jobs.size(), threads(), group_files_, [&](std::size_t i) { return convert_job(jobs[i]); },
        [&](std::size_t i, job_result& r) { take(i, r); },
        [&] { return halted_ || output::stop_requested() != 0; },
        [&] {
            if (!group_.empty()) commit_group();
            progress_->tick();
        });
    if (!group_.empty()) commit_group();
    progress_.reset();
    return finish();
}

int batch::finish() {
    const std::size_t total = list_.jobs.size();
    if (unreadable_ > 0)
        worst_ = std::max(worst_, unreadable_ == total ? exit_trouble : exit_conversion);
    if (opts_.output) {
        if (!halted_ && unreadable_ < total) {
            if (!stream_->commit()) {
                print_error(stream_->error());
                worst_ = std::max(worst_, stream_->refused() ? exit_conversion : exit_trouble);
            }
        } else {
            stream_->discard();
        }
    }
    const int sig = output::stop_requested();
    if (tree_report_wanted()) tree_.print(sig != 0);
    if (stream_conv_) sum_.add(stream_conv_->sum());  // the inputs not cut into pieces
    if (opts_.verbose && !opts_.check) print_error(summary(sum_, opts_));
    if (sig != 0) {
        // A file that the signal stopped was left as it was: it is not done.
        print_error("interrupted: " + std::to_string(converted_) + " of " + std::to_string(total) +
                    " files done; the others were left as they were");
        std::fflush(stdout);
        output::end_with_signal(sig);
    }
    return worst_;
}

}  // namespace

int run_batch(const hkhost::module& mod, const hkhost::codeset& from, const hkhost::codeset& to,
              const options& opts) {
    return batch(mod, from, to, opts).run();
}

}  // namespace hkcli
