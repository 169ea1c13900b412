// hkconv never loses a file it writes: at every moment (a full disk, a
// signal, SIGKILL, a file changed meanwhile) the original text or the whole
// new text is there under a name the user can find, and the messages say
// which. The command runs as a process; the moments that matter are found
// by watching the files, and the process is held there with SIGSTOP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "test_cli_process.h"
#include "test_cli_tree.h"
#include "test_cli_watch.h"

namespace {

namespace fs = std::filesystem;
using hktest::cannot_run_as_nobody;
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

const std::string hkconv = HKCONV_CLI_PATH;

// Whole lines of Big5, at least the given bytes.
std::string big5_text(std::size_t bytes) {
    return repeated(line_big5, (bytes + line_big5.size() - 1) / line_big5.size());
}
std::string as_utf8(const std::string& big5) { return repeated(line_utf8, big5.size() / line_big5.size()); }

std::optional<std::string> leftover_of_kind(const std::string& dir, const std::string& mark) {
    for (const std::string& name : leftovers(dir))
        if (name.find(mark) != std::string::npos) return dir + "/" + name;
    return std::nullopt;
}

// The temporary file of the new text of a file named f, as this version
// and earlier ones name it.
const std::string new_text_of_f = ".f.hkconv-";

struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

// Whether the first bytes of the file differ from prefix: the rewrite of
// the file itself has begun.
bool starts_otherwise(const std::string& path, const std::string& prefix) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    std::string head(prefix.size(), '\0');
    const ssize_t n = pread(fd, head.data(), head.size(), 0);
    close(fd);
    return n == static_cast<ssize_t>(prefix.size()) && head != prefix;
}

// A small tmpfs at dir, for a full disk (root only).
class small_disk {
public:
    small_disk(const std::string& dir, const std::string& size) : dir_(dir) {
        fs::create_directories(dir);
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~small_disk() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    small_disk(const small_disk&) = delete;
    small_disk& operator=(const small_disk&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string dir_;
    bool mounted_ = false;
};

// ---------------------------------------------------------------------------
// A full disk

// Big5 of 200,000 bytes grows to 280,000 of UTF-8. Rewriting a hard-linked
// file needs the old text (O), the new text in a temporary file (N), a copy
// of the old (O) and room for the longer text (N - O): 760 KB at most.
struct full_disk_case {
    const char* name;
    const char* disk;
    bool in_place;  // or -o into a hard-linked file
    bool linked;
    std::string err;  // with DIR for the directory
    int status;
};

void PrintTo(const full_disk_case& c, std::ostream* os) { *os << c.name; }

class FullDisk : public ::testing::TestWithParam<full_disk_case> {};

std::string with_dir(std::string text, const std::string& dir) {
    for (std::size_t p; (p = text.find("DIR")) != std::string::npos;) text.replace(p, 3, dir);
    return text;
}

TEST_P(FullDisk, LeavesTheFileWholeAndSaysWhatHappened) {
    const full_disk_case& c = GetParam();
    tree t;
    small_disk disk(t / "small", c.disk);
    if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs: " << std::strerror(errno);
    const std::string original = big5_text(200000);
    const std::string file = t / "small/f";
    t.put("small/f", original);
    if (c.linked) fs::create_hard_link(file, t / "small/l");
    const struct stat before = stat_of(file);
    std::vector<std::string> args = {"-f", "BIG5-HKSCS2008"};
    if (c.in_place) {
        args.insert(args.end(), {"--in-place", file});
    } else {
        t.put("in.big5", original);
        args.insert(args.end(), {"-o", file, t / "in.big5"});
    }
    auto r = run(args);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err, with_dir(c.err, t / "small"));
    const std::string expected = c.status == 0 ? as_utf8(original) : original;
    EXPECT_TRUE(contents(file) == expected) << "f holds " << contents(file).size() << " bytes";
    if (c.linked) {
        EXPECT_TRUE(contents(t / "small/l") == expected);
        EXPECT_EQ(stat_of(t / "small/l").st_ino, before.st_ino);
    }
    EXPECT_EQ(leftovers(t / "small"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    WriteBack, FullDisk,
    ::testing::Values(
        full_disk_case{"linked_no_room_for_the_copy", "580k", true, true,
                       "hkconv: cannot keep a copy of DIR/f while it is rewritten: No space left "
                       "on device\nhkconv: DIR/f: left as it was\n", 2},
        full_disk_case{"linked_no_room_for_the_longer_text", "720k", true, true,
                       "hkconv: cannot write DIR/f: No space left on device\n"
                       "hkconv: DIR/f: left as it was\n", 2},
        full_disk_case{"linked_no_room_for_the_new_text", "400k", true, true,
                       "hkconv: cannot write DIR/f: No space left on device\n"
                       "hkconv: DIR/f: left as it was\n", 2},
        full_disk_case{"linked_room_enough", "1m", true, true, "", 0},
        full_disk_case{"single_no_room_for_the_new_text", "400k", true, false,
                       "hkconv: cannot write DIR/f: No space left on device\n"
                       "hkconv: DIR/f: left as it was\n", 2},
        full_disk_case{"output_linked_no_room_for_the_copy", "580k", false, true,
                       "hkconv: cannot keep a copy of DIR/f while it is rewritten: No space left "
                       "on device\n", 2},
        full_disk_case{"output_linked_no_room_for_the_longer_text", "720k", false, true,
                       "hkconv: cannot write DIR/f: No space left on device\n", 2},
        full_disk_case{"output_linked_room_enough", "1m", false, true, "", 0}),
    [](const auto& p) { return std::string(p.param.name); });

// A directory that takes no new file (for the user who runs the command):
// the new text and the copy of the original go to $TMPDIR, here a small
// tmpfs, and the file is rewritten in place, or left as it was when the
// copy does not fit.
TEST(FullTemporaryDirectory, LeavesTheFileWholeAndSaysWhatHappened) {
    if (const std::string why = cannot_run_as_nobody(); !why.empty()) GTEST_SKIP() << why;
    for (const char* size : {"1m", "400k"}) {
        tree t;
        small_disk disk(t / "tmp", size);
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs";
        fs::permissions(t / "tmp", fs::perms::all);
        const std::string original = big5_text(200000);
        t.put("d/f", original);
        fs::permissions(t / "d/f", fs::perms(0666));
        setenv("TMPDIR", (t / "tmp").c_str(), 1);
        auto r = hktest::run_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                      "--clear-groups", hkconv, "-f", "BIG5-HKSCS2008",
                                      "--in-place", t / "d/f"});
        unsetenv("TMPDIR");
        const bool fits = std::string(size) == "1m";
        EXPECT_EQ(r.exit_status, fits ? 0 : 2) << size;
        EXPECT_EQ(r.err, fits ? "" : "hkconv: cannot keep a copy of " + t / "d/f" +
                                         " while it is rewritten: No space left on device\n"
                                         "hkconv: " + t / "d/f" + ": left as it was\n");
        EXPECT_TRUE(contents(t / "d/f") == (fits ? as_utf8(original) : original)) << size;
        EXPECT_EQ(stat_of(t / "d/f").st_uid, 0u);
        EXPECT_EQ(leftovers(t / "tmp"), std::vector<std::string>{});
        EXPECT_EQ(leftovers(t / "d"), std::vector<std::string>{});
    }
}

// A file system that reserves no room and fills up while the file itself
// is rewritten: the original is put back from the copy, or, when even that
// cannot be written, the message names the copy, which stays.
struct half_way_case {
    const char* name;
    off_t full_at;  // bytes of the file that can be written
    bool put_back;
};

void PrintTo(const half_way_case& c, std::ostream* os) { *os << c.name; }

class FullHalfWay : public ::testing::TestWithParam<half_way_case> {};

TEST_P(FullHalfWay, PutsTheOriginalBackOrSaysWhereItIs) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime must come first; no library is preloaded before it";
#endif
    const half_way_case& c = GetParam();
    tree t;
    // 2 MB of Big5 become 2.8 MB of UTF-8, written 1 MiB at a time.
    const std::string original = big5_text(2000000);
    t.put("d/f", original);
    fs::create_hard_link(t / "d/f", t / "d/l");
    setenv("LD_PRELOAD", HKCONV_FULL_DISK_SHIM, 1);
    setenv("HKTEST_FULL_PATH", (t / "d/f").c_str(), 1);
    setenv("HKTEST_FULL_AT", std::to_string(c.full_at).c_str(), 1);
    auto r = run({"-f", "BIG5-HKSCS2008", "--in-place", t / "d/f"});
    for (const char* name : {"LD_PRELOAD", "HKTEST_FULL_PATH", "HKTEST_FULL_AT"}) unsetenv(name);
    EXPECT_EQ(r.exit_status, 2);
    const std::string failed = "hkconv: cannot write " + t / "d/f" + ": No space left on device; ";
    if (c.put_back) {
        EXPECT_EQ(r.err, failed + "its original text was put back\n");
        EXPECT_TRUE(contents(t / "d/f") == original);
        EXPECT_TRUE(contents(t / "d/l") == original);
        EXPECT_EQ(leftovers(t / "d"), std::vector<std::string>{});
    } else {
        const auto copy = leftover_of_kind(t / "d", ".hkconv-original-");
        ASSERT_TRUE(copy.has_value());
        EXPECT_EQ(r.err, failed + t / "d/f" + " is not whole: its original text is in " + *copy +
                             "\n");
        EXPECT_TRUE(contents(*copy) == original);
        EXPECT_EQ(leftovers(t / "d"), std::vector<std::string>{fs::path(*copy).filename().string()});
    }
}

INSTANTIATE_TEST_SUITE_P(
    WriteBack, FullHalfWay,
    ::testing::Values(half_way_case{"past_the_old_length", 2200000, true},
                      half_way_case{"inside_the_old_length", 1500000, false}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Signals while a hard-linked file is rewritten

// A hard-linked destination of 4 MB of Big5 that becomes UTF-8: by itself
// (--in-place) or from another file (-o).
struct rewrite_setup {
    std::string dir, target, link, original, expected;
    std::vector<std::string> args;
};

rewrite_setup linked_destination(const tree& t, bool in_place, std::vector<std::string> extra) {
    rewrite_setup s;
    fs::remove_all(t / "d");
    s.dir = t / "d";
    s.target = t / "d/f";
    s.link = t / "d/l";
    s.original = big5_text(4 << 20);
    t.put("d/f", s.original);
    fs::create_hard_link(s.target, s.link);
    s.args = {"-f", "BIG5-HKSCS2008"};
    s.args.insert(s.args.end(), extra.begin(), extra.end());
    if (in_place) {
        s.args.insert(s.args.end(), {"--in-place", s.target});
        s.expected = as_utf8(s.original);
    } else {
        const std::string input = big5_text(3 << 20);
        t.put("in.big5", input);
        s.args.insert(s.args.end(), {"-o", s.target, t / "in.big5"});
        s.expected = as_utf8(input);
    }
    return s;
}

// The moments last a few milliseconds (the conversion or the rewrite of a few
// megabytes), which a busy machine may let pass before the watcher runs: the
// tests that need a moment try again then, each time on fresh files. A try
// that catches its moment ends the loop, so many tries cost only on a busy
// machine.
constexpr int attempts = 25;

// Holds the process while it converts, before anything else: the temporary
// file of the new text is there and is not whole yet, and there is no copy
// of the original; true when it was caught there.
bool hold_while_converting(pid_t pid, const std::string& dir, std::uintmax_t whole_size) {
    auto partial = [&] {
        auto temp = leftover_of_kind(dir, new_text_of_f);
        std::error_code ec;
        const auto size = temp ? fs::file_size(*temp, ec) : 0;
        return temp && !ec && size > 0 && size < whole_size &&
               !leftover_of_kind(dir, ".hkconv-original-");
    };
    if (!wait_for([&] { return partial() || ended(pid); }) || ended(pid)) return false;
    hold(pid);
    return partial();
}

// Holds the process once the file itself is being overwritten; true when
// it was caught there (the copy of the original is still beside it).
bool hold_while_rewriting(pid_t pid, const rewrite_setup& s) {
    const std::string head = s.original.substr(0, 16);
    if (!wait_for([&] { return starts_otherwise(s.target, head) || ended(pid); }) || ended(pid))
        return false;
    hold(pid);
    return leftover_of_kind(s.dir, ".hkconv-original-").has_value();
}

struct signal_case {
    const char* name;
    bool in_place;
    std::vector<std::string> extra;
    std::vector<int> signals;  // sent at once while the file is rewritten
};

void PrintTo(const signal_case& c, std::ostream* os) { *os << c.name; }

class SignalsWhileRewriting : public ::testing::TestWithParam<signal_case> {};

// The signals are sent while the process is held in the rewrite, and are
// all taken when it goes on (two of one kind would be one): in a batch the
// first SIGINT or SIGTERM taken asks it to stop, any other would end it at
// once. The process ends by one of them, after the rewrite.
TEST_P(SignalsWhileRewriting, FinishTheRewriteThenEndAsTheSignalDoes) {
    const signal_case& c = GetParam();
    tree t;
    bool caught = false;
    for (int attempt = 0; attempt < attempts && !caught; ++attempt) {
        const rewrite_setup s = linked_destination(t, c.in_place, c.extra);
        hktest::process_options opt;
        opt.while_running = [&](pid_t pid) {
            caught = hold_while_rewriting(pid, s);
            for (int sig : c.signals) kill(pid, sig);
            release(pid);
        };
        auto r = run(s.args, opt);
        if (caught) {
            EXPECT_NE(std::ranges::find(c.signals, r.signal), c.signals.end()) << r.signal << r.err;
        }
        EXPECT_TRUE(contents(s.target) == s.expected);
        EXPECT_TRUE(contents(s.link) == s.expected);
        EXPECT_EQ(leftovers(s.dir), std::vector<std::string>{});
    }
    EXPECT_TRUE(caught) << "never held while rewriting";
}

INSTANTIATE_TEST_SUITE_P(
    WriteBack, SignalsWhileRewriting,
    ::testing::Values(
        signal_case{"output_sigint", false, {}, {SIGINT}},
        signal_case{"output_jobs_sigint", false, {"-j", "8"}, {SIGINT}},
        signal_case{"output_sighup", false, {}, {SIGHUP}},
        signal_case{"output_sigint_and_sigterm", false, {}, {SIGINT, SIGTERM}},
        signal_case{"in_place_sigint", true, {}, {SIGINT}},
        signal_case{"in_place_sigint_and_sigterm", true, {}, {SIGTERM, SIGINT}},
        signal_case{"in_place_jobs_sigint_and_sigpipe", true, {"-j", "2"}, {SIGINT, SIGPIPE}},
        signal_case{"in_place_sighup_and_sigint", true, {}, {SIGHUP, SIGINT}}),
    [](const auto& p) { return std::string(p.param.name); });

// A signal before the rewrite begins ends the command at once: the file is
// as it was and nothing of the run is left.
TEST(SignalsBeforeRewriting, EndAtOnceAndLeaveNothing) {
    for (bool in_place : {false, true}) {
        tree t;
        bool caught = false;
        for (int attempt = 0; attempt < attempts && !caught; ++attempt) {
            const rewrite_setup s = linked_destination(t, in_place, {});
            hktest::process_options opt;
            opt.while_running = [&](pid_t pid) {
                caught = hold_while_converting(pid, s.dir, s.expected.size());
                if (caught) kill(pid, SIGHUP);
                release(pid);
            };
            auto r = run(s.args, opt);
            if (!caught) continue;
            EXPECT_EQ(r.signal, SIGHUP) << r.err;
            EXPECT_TRUE(contents(s.target) == s.original);
            EXPECT_TRUE(contents(s.link) == s.original);
            EXPECT_EQ(leftovers(s.dir), std::vector<std::string>{});
        }
        EXPECT_TRUE(caught) << "never held while converting";
    }
}

// ---------------------------------------------------------------------------
// SIGKILL, which no handler sees

struct kill_case {
    const char* name;
    bool in_place;
    bool while_rewriting;  // or while converting into the temporary file
};

void PrintTo(const kill_case& c, std::ostream* os) { *os << c.name; }

class Killed : public ::testing::TestWithParam<kill_case> {};

TEST_P(Killed, LeavesTheOriginalUnderANameThatSaysSoAndTheNextRunTellsIt) {
    const kill_case& c = GetParam();
    tree t;
    rewrite_setup s;
    struct stat before {};
    bool caught = false;
    for (int attempt = 0; attempt < attempts && !caught; ++attempt) {
        s = linked_destination(t, c.in_place, {});
        fs::permissions(s.target, fs::perms(0640));
        before = stat_of(s.target);
        hktest::process_options opt;
        opt.while_running = [&](pid_t pid) {
            caught = c.while_rewriting ? hold_while_rewriting(pid, s)
                                       : hold_while_converting(pid, s.dir, s.expected.size());
            kill(pid, SIGKILL);
        };
        auto r = run(s.args, opt);
        // A run that finished before it could be held is tried again on
        // fresh files; only the one held there was killed.
        if (caught) {
            EXPECT_EQ(r.signal, SIGKILL) << r.err;
        }
    }
    ASSERT_TRUE(caught) << "never held at the moment";

    const auto copy = leftover_of_kind(s.dir, ".hkconv-original-");
    const auto unfinished = leftover_of_kind(s.dir, new_text_of_f);
    if (c.while_rewriting) {
        // The file may be half rewritten; the copy beside it is the
        // original, with its mode and times.
        ASSERT_TRUE(copy.has_value());
        EXPECT_TRUE(contents(*copy) == s.original);
        const struct stat kept = stat_of(*copy);
        EXPECT_EQ(kept.st_mode & 07777, 0640u);
        EXPECT_EQ(kept.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(kept.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    } else {
        EXPECT_FALSE(copy.has_value());
        EXPECT_TRUE(contents(s.target) == s.original);
        EXPECT_TRUE(unfinished.has_value());
    }

    // The next run over the directory converts neither leftover, says what
    // each holds, and leaves a half-rewritten file to a person.
    const std::string copy_text = copy ? contents(*copy) : "";
    const std::string target_text = contents(s.target);
    auto again = run({"-r", "--in-place", "-f", "BIG5-HKSCS2008", s.dir});
    if (unfinished) {
        EXPECT_NE(again.err.find(*unfinished + ": an unfinished conversion of " + s.target),
                  std::string::npos) << again.err;
    }
    if (copy) {
        EXPECT_NE(again.err.find(*copy + ": the text " + s.target + " had before"),
                  std::string::npos) << again.err;
        EXPECT_NE(again.err.find(s.target + ": an hkconv run that did not finish left " + *copy),
                  std::string::npos) << again.err;
        EXPECT_EQ(again.exit_status, 2);
        EXPECT_TRUE(contents(*copy) == copy_text);
        EXPECT_TRUE(contents(s.target) == target_text);
    } else {
        EXPECT_EQ(again.exit_status, 0) << again.err;
        EXPECT_TRUE(contents(s.target) == as_utf8(s.original));
    }
    if (unfinished) {
        EXPECT_TRUE(fs::exists(*unfinished));
    }
}

INSTANTIATE_TEST_SUITE_P(WriteBack, Killed,
                         ::testing::Values(kill_case{"in_place_while_converting", true, false},
                                           kill_case{"in_place_while_rewriting", true, true},
                                           kill_case{"output_while_converting", false, false},
                                           kill_case{"output_while_rewriting", false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// A file changed while it is converted

struct change_case {
    const char* name;
    bool linked;
    bool to_output;  // -o into the file, or the file in place
    std::function<void(const std::string&)> change;
};

void PrintTo(const change_case& c, std::ostream* os) { *os << c.name; }

void replace_by_rename(const std::string& path) {
    std::ofstream(path + ".e") << "EDITED\n";
    fs::rename(path + ".e", path);
}
void append(const std::string& path) { std::ofstream(path, std::ios::app) << "EDITED\n"; }
void overwrite_start(const std::string& path) {
    std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << "EDITED\n";
}

class ChangedMeanwhile : public ::testing::TestWithParam<change_case> {};

TEST_P(ChangedMeanwhile, IsLeftAsItIsNow) {
    const change_case& c = GetParam();
    tree t;
    const std::string original = big5_text(4 << 20);
    bool caught = false;
    for (int attempt = 0; attempt < attempts && !caught; ++attempt) {
        fs::remove_all(t / "d");
        t.put("d/f", original);
        // Long ago, so that any change gives the file another modification
        // time, whatever the clock's grain.
        const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (t / "d/f").c_str(), long_ago, 0), 0);
        if (c.linked) fs::create_hard_link(t / "d/f", t / "d/l");
        std::vector<std::string> args = {"-f", "BIG5-HKSCS2008"};
        if (c.to_output) {
            t.put("in.big5", original);
            args.insert(args.end(), {"-o", t / "d/f", t / "in.big5"});
        } else {
            args.insert(args.end(), {"--in-place", t / "d/f"});
        }
        std::string edited;
        hktest::process_options opt;
        opt.while_running = [&](pid_t pid) {
            caught = hold_while_converting(pid, t / "d", as_utf8(original).size());
            if (caught) {
                c.change(t / "d/f");
                edited = contents(t / "d/f");
            }
            release(pid);
        };
        auto r = run(args, opt);
        if (!caught) continue;
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, "hkconv: " + t / "d/f" + " changed while it was converted; left as it is now\n");
        EXPECT_TRUE(contents(t / "d/f") == edited);
        EXPECT_EQ(leftovers(t / "d"), std::vector<std::string>{});
    }
    EXPECT_TRUE(caught) << "never held while converting";
}

INSTANTIATE_TEST_SUITE_P(
    WriteBack, ChangedMeanwhile,
    ::testing::Values(change_case{"replaced_by_rename", false, false, replace_by_rename},
                      change_case{"appended", false, false, append},
                      change_case{"overwritten_at_the_start", false, false, overwrite_start},
                      change_case{"linked_appended", true, false, append},
                      change_case{"linked_overwritten_at_the_start", true, false, overwrite_start},
                      change_case{"output_replaced_by_rename", false, true, replace_by_rename},
                      change_case{"output_linked_appended", true, true, append}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Backups

const std::string hongkong = "\xE9\xA6\x99\xE6\xB8\xAF\n";  // 香港

TEST(Backup, NeverReplacesAFileAndABackupIsNeverAnInput) {
    for (const char* jobs : {"1", "8"}) {
        tree t({{"t/b.txt", hongkong}, {"t/b.txt.orig", "USER FILE\n"}});
        auto r = run({"-r", "--in-place", "--backup", "-j", jobs, t / "t"});
        EXPECT_EQ(r.exit_status, 1) << jobs;
        EXPECT_EQ(r.err, "hkconv: " + t / "t/b.txt" + ": " + t / "t/b.txt.orig" +
                             " exists already and is not replaced by a backup "
                             "(--backup=numbered keeps numbered backups)\n"
                             "hkconv: " + t / "t/b.txt" + ": left as it was\n") << jobs;
        // The user's file is an ordinary input, with a backup of its own.
        EXPECT_EQ(t.contents("t"), (std::map<std::string, std::string>{
                                       {"b.txt", hongkong},
                                       {"b.txt.orig", "USER FILE\n"},
                                       {"b.txt.orig.orig", "USER FILE\n"}})) << jobs;
    }
}

TEST(Backup, NumberedTakesTheNextNumber) {
    tree t({{"b.txt", hongkong}, {"b.txt.orig", "USER FILE\n"}, {"b.txt.orig.~1~", "one\n"},
            {"b.txt.orig.~3~", "three\n"}});
    auto r = run({"--in-place", "--backup=numbered", "-c", t / "b.txt"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Once more, from Big5 back to UTF-8.
    auto back = run({"--in-place", "--backup=numbered", "-f", "BIG5-HKSCS2008", t / "b.txt"});
    EXPECT_EQ(back.exit_status, 0) << back.err;
    EXPECT_EQ(t.contents("."), (std::map<std::string, std::string>{
                                  {"b.txt", hongkong},
                                  {"b.txt.orig", "USER FILE\n"},
                                  {"b.txt.orig.~1~", "one\n"},
                                  {"b.txt.orig.~3~", "three\n"},
                                  {"b.txt.orig.~4~", hongkong},
                                  {"b.txt.orig.~5~", "\xAD\xBB\xB4\xE4\n"}}));
}

// The CONTROL words of coreutils: which name the backup of b.txt gets,
// with or without a numbered backup there already.
TEST(Backup, ControlWordsNameItAsCoreutilsDoes) {
    const std::vector<std::tuple<std::string, bool, std::string>> cases = {
        {"numbered", false, "b.txt.orig.~1~"}, {"t", true, "b.txt.orig.~3~"},
        {"existing", false, "b.txt.orig"},     {"nil", true, "b.txt.orig.~3~"},
        {"simple", true, "b.txt.orig"},        {"never", false, "b.txt.orig"},
        {"none", true, ""},                    {"off", false, ""},
        {"~", false, "b.txt~"}};
    for (const auto& [control, numbered_there, backup] : cases) {
        tree t({{"b.txt", hongkong}});
        if (numbered_there) t.put("b.txt.orig.~2~", "two\n");
        auto r = run({"--in-place", "--backup=" + control, t / "b.txt"});
        EXPECT_EQ(r.exit_status, 0) << control << r.err;
        std::map<std::string, std::string> expected = {{"b.txt", "\xAD\xBB\xB4\xE4\n"}};
        if (numbered_there) expected["b.txt.orig.~2~"] = "two\n";
        if (!backup.empty()) expected[backup] = hongkong;
        EXPECT_EQ(t.contents("."), expected) << control;
    }
}

TEST(Backup, TwoRunsOverOneTreeKeepTheOriginal) {
    tree t({{"t/a.txt", hongkong}, {"t/sub/b.txt", "b " + hongkong}});
    for (int run_number = 0; run_number < 2; ++run_number)
        run({"-r", "--in-place", "--backup", "-c", "-j", "1", t / "t"});
    std::set<std::string> texts;
    for (const auto& [name, text] : t.contents("t")) texts.insert(text);
    EXPECT_TRUE(texts.contains(hongkong));
    EXPECT_TRUE(texts.contains("b " + hongkong));
}

// The backup of a file is the original with its owner, group, mode and
// times (as cp -p keeps them), for a file replaced by a new one (whose
// backup is its old inode) and for a hard-linked one rewritten in place
// (whose backup is a copy).
TEST(Backup, KeepsOwnerGroupModeAndTimes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
    for (bool linked : {false, true}) {
        tree t({{"f.txt", hongkong}});
        if (linked) fs::create_hard_link(t / "f.txt", t / "l.txt");
        ASSERT_EQ(chown((t / "f.txt").c_str(), 1000, 1001), 0);
        ASSERT_EQ(chmod((t / "f.txt").c_str(), 0604), 0);
        const timespec times[2] = {{1000000000, 5}, {1200000000, 7}};
        ASSERT_EQ(utimensat(AT_FDCWD, (t / "f.txt").c_str(), times, 0), 0);
        auto r = run({"--in-place", "--backup", t / "f.txt"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        const struct stat kept = stat_of(t / "f.txt.orig");
        EXPECT_EQ(kept.st_uid, 1000u) << linked;
        EXPECT_EQ(kept.st_gid, 1001u) << linked;
        EXPECT_EQ(kept.st_mode & 07777, 0604u) << linked;
        EXPECT_EQ(kept.st_mtim.tv_sec, 1200000000) << linked;
        EXPECT_EQ(kept.st_mtim.tv_nsec, 7) << linked;
        EXPECT_EQ(t.get("f.txt.orig"), hongkong);
        const struct stat now = stat_of(t / "f.txt");
        EXPECT_EQ(now.st_uid, 1000u);
        EXPECT_EQ(now.st_mode & 07777, 0604u);
        EXPECT_EQ(t.get("f.txt"), "\xAD\xBB\xB4\xE4\n");
    }
}

// Run by another user in a directory open to all, a new file could not
// have the file's owner: the file is rewritten in place instead, and keeps
// its owner, group, mode and inode.
TEST(Owner, IsKeptWhenTheNewFileCouldNotHaveIt) {
    if (const std::string why = cannot_run_as_nobody(); !why.empty()) GTEST_SKIP() << why;
    tree t({{"d/f.txt", hongkong}});
    fs::permissions(t / "d", fs::perms::all);
    ASSERT_EQ(chown((t / "d/f.txt").c_str(), 1000, 1001), 0);
    fs::permissions(t / "d/f.txt", fs::perms(0666));
    const struct stat before = stat_of(t / "d/f.txt");
    auto r = hktest::run_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                  "--clear-groups", hkconv, "--in-place", t / "d/f.txt"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    const struct stat after = stat_of(t / "d/f.txt");
    EXPECT_EQ(after.st_uid, 1000u);
    EXPECT_EQ(after.st_gid, 1001u);
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(t.get("d/f.txt"), "\xAD\xBB\xB4\xE4\n");
    EXPECT_EQ(leftovers(t / "d"), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// What an unfinished run left

TEST(Leftovers, AreNeverConvertedAndSayWhatTheyHold) {
    tree t({{"d/a.txt", "half\n"}, {"d/a.txt.hkconv-original-AbC123", hongkong},
            {"d/.b.txt.hkconv-new-XyZ789", "\xAD\xBB"}, {"d/b.txt", hongkong},
            {"d/.c.txt.hkconv-Qw3456", "old"}, {"d/c.txt", hongkong}});
    auto before = t.contents("d");
    const std::string d = t / "d";
    auto check = run({"-r", "--check", d});
    EXPECT_EQ(check.exit_status, 0) << check.err;
    EXPECT_EQ(check.out, "3 files, 19 bytes, 11 characters: 0 files would lose something\n");
    const std::string said =
        "hkconv: " + d + "/.b.txt.hkconv-new-XyZ789: an unfinished conversion of " + d +
        "/b.txt by an hkconv run that did not finish (or is still running); " + d +
        "/b.txt was not changed through it; skipped\n"
        "hkconv: " + d + "/.c.txt.hkconv-Qw3456: an unfinished conversion of " + d +
        "/c.txt by an hkconv run that did not finish (or is still running); " + d +
        "/c.txt was not changed through it; skipped\n"
        "hkconv: " + d + "/a.txt.hkconv-original-AbC123: the text " + d +
        "/a.txt had before an hkconv run that did not finish rewrote it; if " + d +
        "/a.txt is not whole, put this copy back in its place; skipped\n";
    EXPECT_EQ(check.err, said);

    auto in_place = run({"-r", "--in-place", d});
    EXPECT_EQ(in_place.exit_status, 2);
    EXPECT_EQ(in_place.err, said + "hkconv: " + d + "/a.txt: an hkconv run that did not finish left " +
                                d + "/a.txt.hkconv-original-AbC123, the text it had before; left "
                                "alone until that copy is put back or removed\n");
    auto after = t.contents("d");
    EXPECT_EQ(after["a.txt"], before["a.txt"]);
    for (const char* name : {"a.txt.hkconv-original-AbC123", ".b.txt.hkconv-new-XyZ789",
                             ".c.txt.hkconv-Qw3456"})
        EXPECT_EQ(after[name], before[name]) << name;
    EXPECT_EQ(after["b.txt"], "\xAD\xBB\xB4\xE4\n");

    // Named on the command line, a file written there reports them too.
    auto named = run({"--in-place", d + "/a.txt"});
    EXPECT_EQ(named.exit_status, 2);
    EXPECT_NE(named.err.find("a.txt.hkconv-original-AbC123: the text"), std::string::npos);
}

}  // namespace
