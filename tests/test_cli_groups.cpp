// A batch commits its destinations in groups: the files that replace an
// original are synced together, then each is checked and renamed, then the
// directories are synced. Nothing of that may weaken the write-back: a
// signal or SIGKILL in the middle of a group leaves every file whole old or
// whole new, a file changed while its group waits is left as it is, a sync
// that fails costs only the file it failed for, and what is printed is what
// one job at a time prints.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "test_cli_process.h"
#include "test_cli_tree.h"
#include "test_cli_watch.h"

namespace {

namespace fs = std::filesystem;
using hktest::contents;
using hktest::ended;
using hktest::hold;
using hktest::leftovers;
using hktest::line_big5;
using hktest::line_utf8;
using hktest::release;
using hktest::repeated;
using hktest::run;
using hktest::tree;
using hktest::wait_for;

// Many small files in d/, each with a text of its own: its number, then
// about 2 KB of Big5 that becomes UTF-8.
struct small_files {
    int count;
    std::string name(int i) const {
        char n[32];
        std::snprintf(n, sizeof n, "f%04d.txt", i);
        return n;
    }
    std::string old_text(int i) const { return std::to_string(i) + "\n" + repeated(line_big5, 400); }
    std::string new_text(int i) const { return std::to_string(i) + "\n" + repeated(line_utf8, 400); }
    void make(const tree& t) const {
        fs::remove_all(t / "d");
        for (int i = 0; i < count; ++i) t.put("d/" + name(i), old_text(i));
    }
    std::vector<std::string> args(const tree& t, const char* jobs) const {
        return {"-f", "BIG5-HKSCS2008", "-r", "--in-place", "-j", jobs, t / "d"};
    }
    bool is_new(const tree& t, int i) const { return t.get("d/" + name(i)) == new_text(i); }
    bool is_old(const tree& t, int i) const { return t.get("d/" + name(i)) == old_text(i); }
    // How many files, from the first, have their new text.
    int leading_new(const tree& t) const {
        int k = 0;
        while (k < count && is_new(t, k)) ++k;
        return k;
    }
};

bool has_temporary_file(const std::string& dir, const std::string& name) {
    const std::vector<std::string> found = leftovers(dir);
    return std::ranges::any_of(found, [&](const std::string& f) { return f.starts_with("." + name + ".hkconv-new-"); });
}

// The file of which name is an unfinished conversion (".NAME.hkconv-new-"
// and six letters or digits), if it is one of the files.
std::optional<int> unfinished_conversion_of(const small_files& files, const std::string& name) {
    const std::string mark = ".hkconv-new-";
    const std::size_t at = name.find(mark);
    if (!name.starts_with(".") || at == std::string::npos || name.size() != at + mark.size() + 6)
        return std::nullopt;
    if (!std::ranges::all_of(name.substr(at + mark.size()), [](unsigned char c) { return std::isalnum(c) != 0; }))
        return std::nullopt;
    for (int i = 0; i < files.count; ++i)
        if (name.substr(1, at - 1) == files.name(i)) return i;
    return std::nullopt;
}

// The moments are short (the renames of a group take milliseconds), which a
// busy machine may let pass: the tests that need one try again, each time
// on fresh files.
constexpr int attempts = 5;

// Holds the process in the middle of a group: the first files have their
// new text, and the next one waits, its new text in a temporary file.
bool hold_amid_renames(pid_t pid, const tree& t, const small_files& files) {
    auto amid = [&] {
        const int k = files.leading_new(t);
        return k > 0 && k < files.count && has_temporary_file(t / "d", files.name(k));
    };
    if (!wait_for([&] { return amid() || ended(pid); }) || ended(pid)) return false;
    hold(pid);
    return amid();
}

struct group_signal_case {
    const char* name;
    const char* jobs;
    std::vector<int> signals;  // sent at once while the process is held
};

void PrintTo(const group_signal_case& c, std::ostream* os) { *os << c.name; }

class SignalsInAGroup : public ::testing::TestWithParam<group_signal_case> {};

// Whatever ends the run, each file holds its whole old or whole new text,
// and the temporary files left are named as unfinished conversions of
// files that still hold their old text. Only SIGKILL leaves any; after the
// first SIGINT or SIGTERM every message tells the truth about its file.
TEST_P(SignalsInAGroup, LeaveEveryFileWholeOldOrWholeNew) {
    const group_signal_case& c = GetParam();
    const small_files files{600};
    tree t;
    bool caught = false;
    for (int attempt = 0; attempt < attempts && !caught; ++attempt) {
        files.make(t);
        hktest::process_options opt;
        opt.while_running = [&](pid_t pid) {
            caught = hold_amid_renames(pid, t, files);
            for (int sig : c.signals) kill(pid, sig);
            release(pid);
        };
        const auto r = run(files.args(t, c.jobs), opt);
        if (!caught) continue;
        EXPECT_NE(std::ranges::find(c.signals, r.signal), c.signals.end()) << r.signal << r.err;

        std::set<int> converted;
        for (int i = 0; i < files.count; ++i) {
            EXPECT_TRUE(files.is_new(t, i) || files.is_old(t, i)) << files.name(i);
            if (files.is_new(t, i)) converted.insert(i);
        }
        EXPECT_FALSE(converted.empty());
        for (const std::string& name : leftovers(t / "d")) {
            const std::optional<int> i = unfinished_conversion_of(files, name);
            ASSERT_TRUE(i.has_value()) << name;
            EXPECT_TRUE(files.is_old(t, *i)) << name;
        }
        if (c.signals.front() == SIGKILL) continue;
        EXPECT_EQ(leftovers(t / "d"), std::vector<std::string>{});
        if (c.signals.front() != SIGINT || c.signals.size() > 1) continue;
        // A stopped file says it was left as it was; the files after those
        // done were not touched.
        const std::string done = "interrupted: ";
        const std::size_t at = r.err.find(done);
        ASSERT_NE(at, std::string::npos) << r.err;
        const int taken = std::stoi(r.err.substr(at + done.size()));
        EXPECT_NE(r.err.find(std::to_string(taken) + " of 600 files done; the others were left as they were\n", at),
                  std::string::npos) << r.err;
        for (int i = 0; i < files.count; ++i) {
            const bool said_left = r.err.find(t / "d/" + files.name(i) + ": left as it was\n") !=
                                   std::string::npos;
            if (said_left || i >= taken) EXPECT_TRUE(files.is_old(t, i)) << files.name(i);
            else EXPECT_TRUE(files.is_new(t, i)) << files.name(i);
        }
    }
    EXPECT_TRUE(caught) << "never held in the middle of a group";
}

INSTANTIATE_TEST_SUITE_P(
    Groups, SignalsInAGroup,
    ::testing::Values(group_signal_case{"sigkill", "1", {SIGKILL}},
                      group_signal_case{"jobs_sigkill", "8", {SIGKILL}},
                      group_signal_case{"sigint", "1", {SIGINT}},
                      group_signal_case{"jobs_sigint", "8", {SIGINT}},
                      group_signal_case{"sighup", "1", {SIGHUP}},
                      group_signal_case{"jobs_sigint_and_sigterm", "8", {SIGINT, SIGTERM}}),
    [](const auto& p) { return std::string(p.param.name); });

// A file whose new text waits for the rest of its group may be changed
// meanwhile: it is left as it is now, the others are converted.
TEST(ChangedInAGroup, IsLeftAsItIsNowAndTheOthersAreConverted) {
    const small_files files{300};
    for (const char* jobs : {"1", "8"}) {
        tree t;
        bool caught = false;
        for (int attempt = 0; attempt < attempts && !caught; ++attempt) {
            files.make(t);
            const std::string first = t / ("d/" + files.name(0));
            hktest::process_options opt;
            opt.while_running = [&](pid_t pid) {
                auto waiting = [&] {
                    return has_temporary_file(t / "d", files.name(0)) && files.is_old(t, 0);
                };
                if (wait_for([&] { return waiting() || ended(pid); }) && !ended(pid)) {
                    hold(pid);
                    caught = waiting();
                    if (caught) std::ofstream(first, std::ios::app) << "EDITED\n";
                }
                release(pid);
            };
            const auto r = run(files.args(t, jobs), opt);
            if (!caught) continue;
            EXPECT_EQ(r.exit_status, 1) << jobs;
            EXPECT_EQ(r.err, "hkconv: " + first + " changed while it was converted; left as it is now\n");
            EXPECT_EQ(contents(first), files.old_text(0) + "EDITED\n");
            for (int i = 1; i < files.count; ++i) EXPECT_TRUE(files.is_new(t, i)) << files.name(i);
            EXPECT_EQ(leftovers(t / "d"), std::vector<std::string>{});
        }
        EXPECT_TRUE(caught) << "never held while the first file waited, -j " << jobs;
    }
}

// Several groups of files that convert, lose a character, stop at invalid
// input or are written over an older output: -j 8 writes and says what
// -j 1 does, file by file in order.
TEST(Groups, ManyJobsWriteAndSayWhatOneJobDoes) {
    const std::string kinds[] = {repeated(line_utf8, 300), "1 \xE2\x82\xAC\n", "bad \xFF here\n",
                                 repeated(line_utf8, 10) + "\xE4\xB8"};
    std::map<std::string, std::string> files;
    for (int i = 0; i < 700; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "in/d%d/f%04d.txt", i % 3, i);
        files[name] = kinds[i % 4] + std::to_string(i) + "\n";
    }
    tree t(files);
    struct mode {
        const char* name;
        std::vector<std::string> args;
        std::string written;  // the tree compared
    };
    const std::vector<mode> modes = {
        {"in place", {"-r", "--in-place", "-v"}, "in"},
        {"in place with backups", {"-r", "--in-place", "--backup"}, "in"},
        {"over an older output", {"-r", "-c", "--output-dir=" + t / "out"}, "out"},
    };
    for (const mode& m : modes) {
        std::vector<hktest::process_result> results;
        std::vector<std::map<std::string, std::string>> written;
        for (const char* jobs : {"1", "8"}) {
            fs::remove_all(t / "in");
            fs::remove_all(t / "out");
            for (const auto& [name, text] : files) t.put(name, text);
            // Every other destination is there already, to be replaced.
            for (int i = 0; i < 700; i += 2) {
                char name[32];
                std::snprintf(name, sizeof name, "out/d%d/f%04d.txt", i % 3, i);
                t.put(name, "older\n");
            }
            std::vector<std::string> args = m.args;
            args.insert(args.end(), {"-j", jobs, t / "in"});
            results.push_back(run(args));
            written.push_back(t.contents(m.written));
        }
        EXPECT_EQ(results[0].exit_status, 1) << m.name;
        EXPECT_EQ(results[1].exit_status, results[0].exit_status) << m.name;
        EXPECT_EQ(results[1].err, results[0].err) << m.name;
        EXPECT_EQ(results[1].out, results[0].out) << m.name;
        EXPECT_TRUE(written[1] == written[0]) << m.name;
        // The first and last files of each kind, converted or not as their
        // kind says.
        for (int i : {0, 1, 2, 3, 696, 697, 698, 699}) {
            char name[32];
            std::snprintf(name, sizeof name, "d%d/f%04d.txt", i % 3, i);
            const std::string& text = written[0][name];
            const std::string& input = files["in/" + std::string(name)];
            if (i % 4 < 2) {
                EXPECT_NE(text, input) << m.name << name;
            } else if (m.written == "in") {
                EXPECT_EQ(text, input) << m.name << name;
            }
        }
        EXPECT_EQ(leftovers(t / "in/d0"), std::vector<std::string>{});
    }
}

// ---------------------------------------------------------------------------
// Syncs that fail, from a preloaded stand-in for the file system

struct sync_fault_case {
    const char* name;
    bool syncfs_fails;      // as when another program's write failed
    const char* write_fails;  // the file whose own text could not be written out
    int status;
    std::string error;  // why b.txt could not be written; none: no message
};

void PrintTo(const sync_fault_case& c, std::ostream* os) { *os << c.name; }

class SyncFaults : public ::testing::TestWithParam<sync_fault_case> {};

TEST_P(SyncFaults, CostOnlyTheFileTheyFailedFor) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime must come first; no library is preloaded before it";
#endif
    const sync_fault_case& c = GetParam();
    tree t({{"d/a.txt", line_big5}, {"d/b.txt", line_big5}, {"d/c.txt", line_big5}});
    setenv("LD_PRELOAD", HKCONV_FULL_DISK_SHIM, 1);
    if (c.syncfs_fails) setenv("HKTEST_SYNCFS_FAILS", "1", 1);
    if (c.write_fails != nullptr) setenv("HKTEST_WRITE_FAILS", c.write_fails, 1);
    const auto r = run({"-f", "BIG5-HKSCS2008", "-r", "--in-place", t / "d"});
    for (const char* name : {"LD_PRELOAD", "HKTEST_SYNCFS_FAILS", "HKTEST_WRITE_FAILS"}) unsetenv(name);
    EXPECT_EQ(r.exit_status, c.status);
    const std::string b = t / "d/b.txt";
    EXPECT_EQ(r.err, c.error.empty() ? "" : "hkconv: cannot write " + b + ": " + c.error + "\nhkconv: " + b +
                                                ": left as it was\n");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        const bool failed = c.write_fails != nullptr && std::string(c.write_fails) == "." + std::string(name);
        EXPECT_EQ(t.get("d/" + std::string(name)), failed ? line_big5 : line_utf8) << name;
    }
    EXPECT_EQ(leftovers(t / "d"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Groups, SyncFaults,
    ::testing::Values(
        sync_fault_case{"another_programs_write_failed", true, nullptr, 0, ""},
        sync_fault_case{"one_file_failed_and_syncfs_too", true, ".b.txt", 2, "Input/output error"},
        sync_fault_case{"one_file_failed_and_syncfs_did_not_say", false, ".b.txt", 2,
                        "Input/output error"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
