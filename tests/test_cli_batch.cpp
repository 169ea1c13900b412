// hkconv over many files as a process: in place with backups, walked trees
// with links and special files, a mirror tree, parallel jobs that print and
// write what one job would, the --check report of a tree, and interruption.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_cli_process.h"
#include "test_cli_tree.h"

namespace fs = std::filesystem;

namespace {

// Starts the built hkconv program as a child process and compares its exit status, its output
// streams and the files it leaves with expected values. The usual path is a tree built from a map
// of names to contents, then run() on paths in it, then t.get, t.listing or t.contents to read the
// result back. The sample texts below are shared, and their byte and character counts return as
// numbers in the expected messages. Tests of -j give the same input to one job and to several and
// compare the results. The progress tests fork by themselves, because they need standard error on
// a pseudo-terminal.
const std::string hkconv = HKCONV_CLI_PATH;
using hktest::cannot_run_as_nobody;
using hktest::tree;

// Takes the arguments by value so that the program's path can be put in front of them. A test that
// must start hkconv through another program calls hktest::run_process itself instead.
hktest::process_result run(std::vector<std::string> args, const hktest::process_options& opt = {}) {
    args.insert(args.begin(), hkconv);
    return hktest::run_process(args, opt);
}

// Follows links, as stat does, and masks off the file type, so that the result compares directly
// with values like 0600. If stat fails, the test is marked as failed and the zeroed struct gives
// mode 0.
mode_t mode_of(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// 中 and 文 are A4A4 and A4E5 in Big5; the euro sign has no Big5 form.
const std::string chinese = "\xE4\xB8\xAD\xE6\x96\x87\n";
const std::string chinese_big5 = "\xA4\xA4\xA4\xE5\n";
// Three characters that convert (the digit, the space and the newline) and one that does not, in 6
// bytes. The totals in the --check tests are built from these counts.
const std::string euro = "1 \xE2\x82\xAC\n";
const std::string broken = "ok\nbad \xFF here\n";  // FF: byte 7, line 2, column 5

// ---------------------------------------------------------------------------
// --in-place

TEST(InPlace, AFailingFileIsLeftAsItWasAmongConvertedOnes) {
    // The failing file stands between two good ones, which shows both that the run goes on after a
    // failure and that earlier work is not undone by it.
    tree t({{"a.txt", chinese}, {"b.txt", broken}, {"c.txt", chinese}});
    auto r = run({"--in-place", t / "a.txt", t / "b.txt", t / "c.txt"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "hkconv: " + t / "b.txt" + ":2:5: cannot convert: invalid bytes FF at byte 7\n"
                     "hkconv: " + t / "b.txt" + ": left as it was\n");
    EXPECT_EQ(t.get("a.txt"), chinese_big5);
    EXPECT_EQ(t.get("b.txt"), broken);
    EXPECT_EQ(t.get("c.txt"), chinese_big5);
    // The exact listing also proves that no temporary file and no backup was left behind.
    EXPECT_EQ(t.listing(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

TEST(InPlace, KeepsEachFilesModeAndABackupOfTheOriginal) {
    tree t({{"private.txt", chinese}, {"shared.txt", chinese}});
    // Two different modes, so that one fixed mode given to rewritten files could not pass for
    // both.
    fs::permissions(t / "private.txt", fs::perms(0600));
    fs::permissions(t / "shared.txt", fs::perms(0640));
    auto r = run({"--in-place", "--backup", t / "private.txt", t / "shared.txt"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(mode_of(t / "private.txt"), 0600u);
    EXPECT_EQ(mode_of(t / "shared.txt"), 0640u);
    EXPECT_EQ(t.get("private.txt"), chinese_big5);
    EXPECT_EQ(t.get("private.txt.orig"), chinese);
    EXPECT_EQ(t.get("shared.txt.orig"), chinese);
    // The backup holds the same private text as the original, so it must not be open to more users
    // than the original was.
    EXPECT_EQ(mode_of(t / "private.txt.orig"), 0600u);
}

TEST(InPlace, BackupSuffixNeverReplacesAFileAndNoBackupOnFailure) {
    // Three outcomes in one run: a.txt would need a backup name that is taken, b.txt cannot be
    // converted, and c.txt succeeds with its backup.
    tree t({{"a.txt", chinese}, {"a.txt~", "old backup"}, {"b.txt", broken}, {"c.txt", chinese}});
    auto r = run({"--in-place", "--backup=~", t / "a.txt", t / "b.txt", t / "c.txt"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "hkconv: " + t / "a.txt" + ": " + t / "a.txt~" +
                         " exists already and is not replaced by a backup (--backup=numbered "
                         "keeps numbered backups)\n"
                     "hkconv: " + t / "a.txt" + ": left as it was\n"
                     "hkconv: " + t / "b.txt" + ":2:5: cannot convert: invalid bytes FF at byte 7\n"
                     "hkconv: " + t / "b.txt" + ": left as it was\n");
    EXPECT_EQ(t.get("a.txt~"), "old backup");
    // Without a place for its backup the file is not converted at all, although its text is valid.
    EXPECT_EQ(t.get("a.txt"), chinese);
    // A backup appears only together with a converted file; a failed conversion must not leave
    // one.
    EXPECT_FALSE(fs::exists(t / "b.txt~"));
    EXPECT_EQ(t.get("b.txt"), broken);
    EXPECT_EQ(t.get("c.txt"), chinese_big5);
    EXPECT_EQ(t.get("c.txt~"), chinese);
}

TEST(InPlace, ALinkIsFollowedOnceAndStaysALink) {
    tree t({{"a.txt", chinese}});
    fs::create_symlink("a.txt", t / "link.txt");
    // Both arguments lead to the same file, the link first, so the program has to recognise the
    // file behind the names and not compare the names alone.
    auto r = run({"--in-place", t / "link.txt", t / "a.txt"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Renaming a new file over link.txt would have replaced the link by a regular file and left
    // a.txt unconverted.
    EXPECT_TRUE(fs::is_symlink(t / "link.txt"));
    // Converted once: a second conversion would read Big5 as UTF-8.
    EXPECT_EQ(t.get("a.txt"), chinese_big5);
}

TEST(InPlace, AHardLinkedFileIsRewrittenSoThatEveryNameSeesIt) {
    tree t({{"a.txt", chinese}});
    fs::create_hard_link(t / "a.txt", t / "b.txt");
    // The inode is taken from a.txt before the run and from b.txt after it. Equal numbers mean
    // that the contents were rewritten in the same file; a new file renamed over one name would
    // have split the pair.
    struct stat before{}, after{};
    ASSERT_EQ(stat((t / "a.txt").c_str(), &before), 0);
    auto r = run({"-r", "--in-place", "--backup", t / ""});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    ASSERT_EQ(stat((t / "b.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Still two names: had the backup been made as another hard link, the count would be 3 and the
    // backup would show the converted text.
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(t.get("a.txt"), chinese_big5);
    EXPECT_EQ(t.get("b.txt"), chinese_big5);
    // The backup of a file written in place is a copy, not a third name.
    EXPECT_EQ(t.get("a.txt.orig"), chinese);
}

TEST(InPlace, ASpecialFileIsSkippedWithAMessage) {
    tree t({{"a.txt", chinese}});
    // Opening a FIFO for reading waits for a writer, and there is none here, so the program must
    // look at the file type before it opens the file or this test would hang.
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);
    auto r = run({"--in-place", t / "fifo", t / "a.txt"});
    // A skipped file is reported but is not a failure, so the status stays 0.
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "hkconv: skipped " + t / "fifo" + ": not a regular file\n");
    EXPECT_EQ(t.get("a.txt"), chinese_big5);
}

// ---------------------------------------------------------------------------
// Usage errors of the batch options.

TEST(BatchOptions, CombinationsThatCannotMeanWhatTheySay) {
    // Each entry holds the arguments and the message they must give, without the "hkconv: " prefix
    // and the hint line, which the loop adds. The file f is not created here: the complaint has to
    // be about the options, not about f.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--in-place"}, "--in-place needs files, not standard input"},
        {{"--in-place", "-o", "x", "f"}, "--in-place cannot be combined with -o or --output-dir"},
        {{"--backup", "f"}, "--backup needs --in-place"},
        {{"--in-place", "--backup=a/b", "f"}, "the backup suffix must be a non-empty name without '/'"},
        {{"--check", "--in-place", "f"}, "--check writes nothing; it cannot be combined with --in-place"},
        {{"-L", "f"}, "-L needs -r"},
        {{"--include=*.txt", "f"}, "--include and --exclude need -r"},
        {{"--format=json", "f"}, "--format=json needs --check"},
        {{"--check", "--format=xml", "f"}, "invalid --format value 'xml' (use text or json)"},
        {{"-j", "0", "f"}, "invalid --jobs value '0' (use a number from 1 to 64)"},
        {{"--jobs=two", "f"}, "invalid --jobs value 'two' (use a number from 1 to 64)"},
        {{"--output-dir=o", "-"}, "--output-dir needs files, not standard input"},
    };
    for (const auto& [args, message] : cases) {
        auto r = run(args);
        // Wrong usage ends with 2, which a caller can tell from the 1 of a file that cannot be
        // converted.
        EXPECT_EQ(r.exit_status, 2) << message;
        EXPECT_EQ(r.err, "hkconv: " + message + "\nTry 'hkconv --help' for more information.\n");
    }
}

// ---------------------------------------------------------------------------
// -r: the walk

TEST(Recursive, WalksInNameOrderAndFiltersFileNames) {
    // The files are listed out of order on purpose. A name is taken if it matches either --include
    // and no --exclude: sub/d.log matches *.log but is dropped by d*, and e.txt.orig matches
    // neither include because the pattern must cover the whole name. The directory sub matches no
    // include either and is still entered.
    tree t({{"in/b.txt", "b\n"}, {"in/a.txt", "a\n"}, {"in/sub/c.txt", "c\n"},
            {"in/sub/d.log", "d\n"}, {"in/e.txt.orig", "e\n"}});
    auto r = run({"-r", "--include=*.txt", "--include=*.log", "--exclude=d*", t / "in"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Without an output option the converted files follow one another on standard output, so this
    // string shows the order of the walk as well as the selection.
    EXPECT_EQ(r.out, "a\nb\nc\n");
}

TEST(Recursive, LinksAndSpecialFilesInTheTree) {
    tree t({{"in/a.txt", chinese}, {"outside.txt", chinese}, {"in/sub/s.txt", chinese}});
    // One link of each sort: to a file inside the tree, to a file outside it, to a directory
    // inside it, to a directory above the link itself, and to nothing.
    fs::create_symlink("a.txt", t / "in/link-in.txt");
    fs::create_symlink(t / "outside.txt", t / "in/link-out.txt");
    fs::create_symlink(t / "in/sub", t / "in/dirlink");
    fs::create_symlink(t / "in", t / "in/sub/loop");
    fs::create_symlink("nothing", t / "in/dangling.txt");
    ASSERT_EQ(mkfifo((t / "in/fifo").c_str(), 0644), 0);
    auto r = run({"-r", "--output-dir=" + t / "out", t / "in"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The messages come in name order too. The two links to directories, dirlink and sub/loop, are
    // passed over without a message when -L is not given.
    EXPECT_EQ(r.err, "hkconv: skipped " + t / "in/dangling.txt" + ": a symbolic link to nothing\n"
                     "hkconv: skipped " + t / "in/fifo" + ": not a regular file\n"
                     "hkconv: skipped " + t / "in/link-out.txt" +
                     ": a link to a file outside the directories given (-L follows it)\n");
    // A link to a file inside the tree gives an output file of its own under the link's name,
    // while s.txt appears only under sub and not a second time under dirlink.
    EXPECT_EQ(t.listing("out"),
              (std::vector<std::string>{"a.txt", "link-in.txt", "sub/", "sub/s.txt"}));
    EXPECT_EQ(t.get("out/link-in.txt"), chinese_big5);

    // With -L the links are followed, but never into a directory that
    // contains the link.
    auto l = run({"-r", "-L", "--output-dir=" + t / "out-L", t / "in"});
    EXPECT_EQ(l.exit_status, 0);
    const std::string loop = ": a link to a directory that contains it\n";
    // The same loop link is met on two paths, once through dirlink and once through sub, and each
    // is reported. Following it would lead back to in and never end.
    EXPECT_EQ(l.err, "hkconv: skipped " + t / "in/dangling.txt" + ": a symbolic link to nothing\n"
                     "hkconv: skipped " + t / "in/dirlink/loop" + loop +
                     "hkconv: skipped " + t / "in/fifo" + ": not a regular file\n"
                     "hkconv: skipped " + t / "in/sub/loop" + loop);
    EXPECT_EQ(t.listing("out-L"),
              (std::vector<std::string>{"a.txt", "dirlink/", "dirlink/s.txt", "link-in.txt",
                                        "link-out.txt", "sub/", "sub/s.txt"}));
}

TEST(Recursive, ADirectoryWithoutDashRIsAnError) {
    tree t({{"d/a.txt", "a\n"}, {"b.txt", "b\n"}});
    // The directory is refused, but b.txt after it is still converted; the status 1 records that
    // one argument was not handled.
    auto r = run({"-j", "2", t / "d", t / "b.txt"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "b\n");
    EXPECT_EQ(r.err, "hkconv: " + t / "d" + " is a directory; -r converts the files in it\n");
}

// ---------------------------------------------------------------------------
// --output-dir

TEST(OutputDir, MirrorsTheTreeAndKeepsWhatItReplaces) {
    tree t({{"in/a.txt", chinese}, {"in/x/y/b.txt", chinese}, {"in/p.txt", chinese},
            {"out/a.txt", "old"}});
    // 0604 is a mode that new files hardly get by default, so finding it again after the run shows
    // that it was kept from the replaced file.
    fs::permissions(t / "out/a.txt", fs::perms(0604));
    fs::permissions(t / "in/p.txt", fs::perms(0600));
    auto r = run({"-r", "--output-dir", t / "out", t / "in"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Output names are relative to the directory given: in/x/y/b.txt becomes out/x/y/b.txt, with
    // the directories between made on the way.
    EXPECT_EQ(t.contents("out"), (std::map<std::string, std::string>{
                                     {"a.txt", chinese_big5}, {"p.txt", chinese_big5},
                                     {"x/y/b.txt", chinese_big5}}));
    EXPECT_EQ(mode_of(t / "out/a.txt"), 0604u);
    // A new file is no more open to others than its input.
    EXPECT_EQ(mode_of(t / "out/p.txt") & 0077, 0u);
    EXPECT_EQ(t.get("in/a.txt"), chinese);
}

TEST(OutputDir, NeverWritesThroughALinkOutOfTheOutputTree) {
    tree t({{"in/sub/a.txt", chinese}, {"in/b.txt", chinese}, {"elsewhere/keep", "x"}});
    fs::create_directories(t / "out");
    // Two ways out of the output tree: a directory link that would put a.txt into elsewhere, and a
    // file link that would overwrite elsewhere/keep.
    fs::create_symlink(t / "elsewhere", t / "out/sub");
    fs::create_symlink(t / "elsewhere/keep", t / "out/b.txt");
    auto r = run({"-r", "--output-dir=" + t / "out", t / "in"});
    // Output that cannot be written ends with 2, not with the 1 of input that cannot be converted.
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "hkconv: " + t / "in/b.txt" + ": cannot write " + t / "out/b.txt" +
                         ": a symbolic link out of the output directory\n"
                     "hkconv: " + t / "in/sub/a.txt" + ": cannot write " + t / "out/sub/a.txt" +
                         ": " + t / "out/sub" + " is not a directory\n");
    EXPECT_EQ(t.listing("elsewhere"), std::vector<std::string>{"keep"});
    EXPECT_EQ(t.get("elsewhere/keep"), "x");
}

TEST(OutputDir, AnOutputDirectoryInsideTheTreeIsNotWalked) {
    tree t({{"in/a.txt", chinese}});
    auto first = run({"-r", "--output-dir=" + t / "in/big5", t / "in"});
    EXPECT_EQ(first.exit_status, 0) << first.err;
    auto again = run({"-r", "--output-dir=" + t / "in/big5", t / "in"});
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(t.listing("in"), (std::vector<std::string>{"a.txt", "big5/", "big5/a.txt"}));
}

TEST(OutputDir, TwoInputsForOneDestination) {
    tree t({{"x/a.txt", "x\n"}, {"y/a.txt", "y\n"}});
    // Files named directly go into the output directory under their last name component, so
    // x/a.txt and y/a.txt both map to out/a.txt. The first one keeps the place and the second is
    // an error, not a silent overwrite.
    auto r = run({"--output-dir=" + t / "out", t / "x/a.txt", t / "y/a.txt"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "hkconv: " + t / "y/a.txt" + ": " + t / "out/a.txt" +
                         " is written from an earlier input\n");
    EXPECT_EQ(t.get("out/a.txt"), "x\n");
}

// ---------------------------------------------------------------------------
// -j: the same outputs, messages and status as one job at a time

std::map<std::string, std::string> mixed_files(int n) {
    // Makes n files over three directories, the kind of text cycling with the index. File 7, for
    // example, is in/d1/f007.txt with kind 7 % 6 = 1, the euro text, followed by "7" and a
    // newline. The index at the end makes the contents differ, so outputs swapped between files
    // would be noticed.
    std::map<std::string, std::string> files;
    // Kind 0 converts, kind 1 has a character without a Big5 form, and kinds 2 to 5 hold invalid
    // bytes. In kind 4 the cut-off E4 B8 is followed by the index, so it is invalid in the middle
    // and not incomplete at the end. Kind 5 puts its error behind 200000 bytes, so that job
    // finishes later than its neighbours.
    const std::string kinds[] = {chinese, euro, broken, "\xFF" + chinese, chinese + "\xE4\xB8",
                                 std::string(200000, 'a') + "\xC3\n" + chinese};
    for (int i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "in/d%d/f%03d.txt", i % 3, i);
        files[name] = kinds[i % 6] + std::to_string(i) + "\n";
    }
    return files;
}

TEST(Jobs, ParallelRunsWriteAndSayWhatOneJobDoes) {
    tree t(mixed_files(60));
    // The first entry of each mode is only a label: begin() + 1 below skips it, and the option is
    // added with its path afterwards.
    const std::vector<std::vector<std::string>> modes = {
        {"--output-dir"}, {"--output-dir", "-c"}, {"--output-dir", "--invalid=hex"}};
    for (const auto& mode : modes) {
        std::vector<hktest::process_result> results;
        std::vector<std::map<std::string, std::string>> written;
        for (const char* jobs : {"1", "8"}) {
            std::vector<std::string> args = {"-r", "-v", "-j", jobs};
            args.insert(args.end(), mode.begin() + 1, mode.end());
            args.push_back("--output-dir=" + t / "out");
            args.push_back(t / "in");
            results.push_back(run(args));
            written.push_back(t.contents("out"));
            // The next run must start without an output directory, or files left by the first run
            // could hide ones that the second failed to write.
            fs::remove_all(t / "out");
        }
        EXPECT_EQ(results[0].exit_status, results[1].exit_status);
        EXPECT_EQ(results[0].err, results[1].err);
        // Guards the comparison above, which two empty texts would pass as well.
        EXPECT_FALSE(results[0].err.empty());
        EXPECT_EQ(written[0], written[1]);
    }
    for (const char* jobs : {"1", "8"}) {
        auto r = run({"-r", "--check", "-j", jobs, t / "in"});
        EXPECT_EQ(r.exit_status, 1);
        // The run with one job comes first and stores its report; the run with eight is compared
        // with it. The file lies outside in/, so it does not become input of the second check.
        if (std::string(jobs) == "1") t.put("check1", r.out + r.err);
        else EXPECT_EQ(r.out + r.err, t.get("check1"));
    }
}

TEST(Jobs, InPlaceInParallelLeavesEachFailingFileAsItWas) {
    tree t(mixed_files(30));
    auto before = t.contents("in");
    // --unmappable=hex lets kind 1 through, so only files with invalid input are left to fail.
    auto r = run({"-r", "--in-place", "-j", "6", "--unmappable=hex", t / "in"});
    EXPECT_EQ(r.exit_status, 1);
    for (const auto& [name, text] : t.contents("in")) {
        // Kinds 2 to 5 of mixed_files hold invalid input, which stops them.
        const int kind = std::stoi(name.substr(name.find('f') + 1, 3)) % 6;
        if (kind >= 2) EXPECT_EQ(text, before[name]) << name;
        else EXPECT_NE(text, before[name]) << name;
    }
}

// A group's files each hold descriptors until it is committed: under a
// limit on open files that the command cannot raise, the groups are made
// small enough to fit, and every file is converted.
TEST(Jobs, ManyFilesInPlaceFitALowLimitOnOpenFiles) {
    std::map<std::string, std::string> files;
    // 300 files are three times the limit of 100 set below, so holding even one descriptor for
    // each file until the end could not work.
    for (int i = 0; i < 300; ++i) files["in/d" + std::to_string(i % 2) + "/f" + std::to_string(i)] = chinese;
    for (const char* jobs : {"1", "8"}) {
        // A new tree for each run, because the first run converts the files in place and a second
        // one would read Big5 as UTF-8.
        tree t(files);
        // dash's ulimit sets the hard limit too.
        const auto r = hktest::run_process(
            {"/bin/sh", "-c", "ulimit -n 100 && exec \"$0\" -r --in-place -j \"$1\" \"$2\"", hkconv,
             jobs, t / "in"});
        EXPECT_EQ(r.exit_status, 0) << "-j " << jobs;
        EXPECT_EQ(r.err, "") << "-j " << jobs;
        const auto written = t.contents("in");
        // The same number of files as before means that no temporary file stayed behind.
        EXPECT_EQ(written.size(), files.size());
        for (const auto& [name, text] : written) EXPECT_EQ(text, chinese_big5) << name;
    }
}

// ---------------------------------------------------------------------------
// --check over a tree

TEST(CheckTree, OneLineForEachLosingFileThenTheTotals) {
    tree t({{"in/a.txt", chinese}, {"in/b.txt", euro + euro}, {"in/c/d.txt", broken + euro},
            {"in/e.txt", "x\xE4\xB8"}});
    auto r = run({"-r", "--check", t / "in"});
    EXPECT_EQ(r.exit_status, 1);
    // The report goes to standard output, and losses found by --check are its result, not errors,
    // so standard error stays empty.
    EXPECT_EQ(r.err, "");
    // a: 3 characters; b: 3+3 converted, 2 euros; c/d: 14 converted, FF,
    // 2 more and a euro; e: x, then E4 B8 cut off.
    EXPECT_EQ(r.out,
              t / "in/b.txt" + ": 6 characters convert to BIG5-HKSCS2008, 2 characters without a "
                               "BIG5-HKSCS2008 form\n" +
              t / "in/c/d.txt" + ": 16 characters convert to BIG5-HKSCS2008, 1 character without "
                                 "a BIG5-HKSCS2008 form, 1 invalid sequence\n" +
              t / "in/e.txt" + ": 1 character convert to BIG5-HKSCS2008, an incomplete character "
                               "at the end\n"
              "4 files, 42 bytes, 26 characters: 3 files would lose something\n"
              "  U+20AC '\xE2\x82\xAC' has no BIG5-HKSCS2008 form: 3 times, in 2 files\n"
              "  1 invalid sequence, in 1 file\n"
              "  1 file ending in an incomplete character\n");
}

// What a Python script given the path of the JSON report prints of it;
// nullopt where python3 is not installed.
std::optional<hktest::process_result> python_reads(const tree& t, const std::string& report,
                                                   const std::string& script) {
    // The report is stored at the top of the tree, beside in/. With -c, Python gives the script
    // its path as sys.argv[1].
    t.put("report.json", report);
    auto py = hktest::run_process({"/usr/bin/python3", "-c", script, t / "report.json"});
    // 127 is taken as the sign that the program could not be started; other failures are returned,
    // so that the caller shows Python's own error text.
    if (py.exit_status == 127) return std::nullopt;
    return py;
}

TEST(CheckTree, JsonIsOneDocumentThatParses) {
    // The names hold quotes, a newline and a byte that is not UTF-8, which would break a report
    // that wrote them unescaped.
    tree t({{"in/a.txt", chinese}, {"in/b \"q\"\n.txt", euro}, {"in/bad-\xFF.txt", broken}});
    auto r = run({"-r", "--check", "--format=json", "-j", "3", t / "in"});
    EXPECT_EQ(r.exit_status, 1);
    // Python reads it and prints what a script would look at.
    const std::string script =
        "import json,sys; d=json.load(open(sys.argv[1], encoding='utf-8')); s=d['summary'];"
        "print(s['files'], s['files_losing'], s['bytes'], s['invalid_sequences'],"
        " [(u['character'], u['count']) for u in s['unmappable']],"
        " [(f['name'].rsplit('/',1)[1], f['lost']) for f in d['files']],"
        " d['files'][2]['invalid'][0]['first'])";
    auto py = python_reads(t, r.out, script);
    if (!py) GTEST_SKIP() << "python3 is not installed";
    EXPECT_EQ(py->exit_status, 0) << py->err << r.out;
    EXPECT_EQ(py->out, "3 2 27 1 [('U+20AC', 1)] [('a.txt', False), ('b \"q\"\\n.txt', True), "
                      "('bad-\ufffd.txt', True)] {'line': 2, 'column': 5, 'offset': 7}\n");
}

// Names are bytes: two that differ only where they are not UTF-8 stay
// apart, their bytes in "name_bytes".
TEST(CheckTree, JsonKeepsFileNamesThatAreNotUtf8) {
    tree t({{"in/bad\xFF", chinese}, {"in/bad\xFE", chinese}, {"in/good", chinese},
            {"in/shut\xFF", chinese}});
    // Unreadable for the user who runs the check (root reads anything, so
    // the check runs as another user there).
    fs::permissions(t / "in/shut\xFF", fs::perms::none);
    // The full command is built here, without run(), because setpriv may have to stand in front of
    // hkconv.
    std::vector<std::string> args = {hkconv, "-r", "--check", "--format=json", t / "in"};
    if (geteuid() == 0) {
        if (const std::string why = cannot_run_as_nobody(); !why.empty()) GTEST_SKIP() << why;
        args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups"});
    }
    auto r = hktest::run_process(args);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    // Prints three things: the last part of each name beside its raw bytes, or None for a name
    // that is valid UTF-8; whether name_bytes holds the whole path and not just that last part;
    // and the unreadable files paired with their bytes by position.
    const std::string script =
        "import json,os,sys; d=json.load(open(sys.argv[1], encoding='utf-8'));"
        "print(ascii([(os.path.basename(f['name']), os.path.basename(bytes.fromhex(f['name_bytes']))"
        " if 'name_bytes' in f else None) for f in d['files']]),"
        " all(bytes.fromhex(f['name_bytes']) == os.fsencode(f['name'].rsplit('/',1)[0]) + b'/' +"
        " os.path.basename(bytes.fromhex(f['name_bytes'])) for f in d['files'] if 'name_bytes' in f),"
        " ascii([(os.path.basename(n), os.path.basename(bytes.fromhex(b))) for n, b in"
        " zip(d['unreadable'], d['unreadable_name_bytes'])]))";
    auto py = python_reads(t, r.out, script);
    if (!py) GTEST_SKIP() << "python3 is not installed";
    EXPECT_EQ(py->exit_status, 0) << py->err << r.out;
    // Both bad names read the same in "name", and only their bytes, FE and FF, tell them apart.
    // The unreadable file is in a list of its own and not among the files checked.
    EXPECT_EQ(py->out, "[('bad\\ufffd', b'bad\\xfe'), ('bad\\ufffd', b'bad\\xff'), ('good', None)] "
                      "True [('shut\\ufffd', b'shut\\xff')]\n");
}

// ---------------------------------------------------------------------------
// Interruption

TEST(Interrupt, LeavesEveryFileWholeAndNoTemporaryFile) {
    // 64 MiB make the second file slow enough to be caught while it is being written. With one
    // job, a.txt is then finished, b.txt is under way and c.txt has not been touched.
    tree t({{"in/a.txt", chinese}, {"in/b.txt", std::string(64 << 20, 'x') + chinese},
            {"in/c.txt", chinese}});
    const std::string big = t.get("in/b.txt");
    hktest::process_options opt;
    opt.while_running = [&](pid_t pid) {
        // Stop it while it writes the temporary file of the large one: the
        // first is converted and a temporary file is there.
        auto converting = [&] {
            // a.txt has to be finished first, since a temporary file seen before that could be its
            // own and the count in the message would be 0.
            if (t.get("in/a.txt") != chinese_big5) return false;
            for (const auto& name : t.listing("in"))
                if (name.find(".hkconv-") != std::string::npos) return true;
            return false;
        };
        // Looks about once a millisecond, at most 5000 times. The signal is sent even if the
        // moment was not seen, so that the test ends.
        for (int i = 0; i < 5000 && !converting(); ++i) usleep(1000);
        kill(pid, SIGINT);
    };
    auto r = run({"-r", "--in-place", "-j", "1", t / "in"}, opt);
    // The process must end by the signal itself and not by an ordinary exit, so that a calling
    // shell can tell that it was interrupted.
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_NE(r.err.find("hkconv: interrupted: 1 of 3 files done; the others were left as they "
                         "were\n"), std::string::npos) << r.err;
    EXPECT_EQ(t.listing("in"), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    EXPECT_EQ(t.get("in/a.txt"), chinese_big5);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 64 MiB texts on a failure.
    EXPECT_TRUE(t.get("in/b.txt") == big);
    EXPECT_EQ(t.get("in/c.txt"), chinese);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// One large file cut into pieces

// About 20 MiB of short lines, and around every MiB, where the pieces are
// cut, nothing but lines that lose, compose, hold or escape something, so
// that whatever newline a cut falls after, such a line is on both sides.
std::string large_mixed_text() {
    const std::string plain = "\xE4\xB8\xAD\xE6\x96\x87 abc\n";
    // Some lines are invalid or have no Big5 form. U+00CA occurs with and without a following
    // U+0304; BIG5-HKSCS has a code for the pair, so the converter must see what comes next before
    // it writes the letter. NI--41 and IL--FF are plain text that looks like the escapes written
    // by the hex options.
    const std::string special[] = {"\xC3\n",          "\xE2\x82\xAC\n", "\xEF\xBB\xBF\n",
                                   "\xC3\x8A\xCC\x84\n", "\xC3\x8A\n",     "NI--41\n",
                                   "\xFF\n",          "x\xE4\xB8\n",    "IL--FF\n"};
    std::string text;
    const std::size_t mib = 1u << 20;
    std::size_t k = 0;
    while (text.size() < 20 * mib) {
        // The multiple of 1 MiB closest to the current length. At 1048000 bytes, 1048000 + 524288
        // divided by 1048576 is 1, so near is 1048576, and 1048000 + 1024 passes it: a special
        // line is added. The test near > 0 keeps the start of the text plain, where near is 0.
        const std::size_t near = (text.size() + mib / 2) / mib * mib;
        const bool in_zone = text.size() + 1024 > near && text.size() < near + 1024 && near > 0;
        text += in_zone ? special[k++ % std::size(special)] : plain;
    }
    return text + "\xE4\xB8";  // cut off at the end
}

// Sends about 20 MiB of converted text to a file, which the tests read back through the tree,
// instead of collecting it in the result's out.
hktest::process_options to_file(const std::string& path) {
    hktest::process_options opt;
    opt.stdout_file = path;
    return opt;
}

TEST(Pieces, ALargeFileCutAtNewlinesConvertsAsOneStream) {
    tree t({{"big.txt", large_mixed_text()}});
    // Covers stopping at the first error, dropping, replacing and escaping, and turning escapes
    // back. With -v the messages are compared as well, so counts added up over the pieces must
    // equal those of a single pass.
    const std::vector<std::vector<std::string>> modes = {
        {}, {"-c"}, {"--invalid=replace", "-v"}, {"--invalid=hex", "--unmappable=hex", "-v"},
        {"--restore=NI,IL", "--invalid=discard"}, {"-s", "--unmappable=discard", "--invalid=hex"}};
    for (const auto& mode : modes) {
        std::vector<hktest::process_result> results;
        for (const char* jobs : {"1", "4"}) {
            std::vector<std::string> args = {"-j", jobs};
            args.insert(args.end(), mode.begin(), mode.end());
            args.push_back(t / "big.txt");
            results.push_back(run(args, to_file(t / (std::string("out") + jobs))));
        }
        const std::string what = ::testing::PrintToString(mode);
        EXPECT_EQ(results[0].exit_status, results[1].exit_status) << what;
        EXPECT_EQ(results[0].err, results[1].err) << what;
        // The comparison is done first and only its truth is checked, so that a failure names the
        // options instead of printing the texts.
        EXPECT_TRUE(t.get("out1") == t.get("out4")) << what;
    }
}

TEST(Pieces, TheFirstErrorHasItsPlaceInTheWholeFile) {
    const std::string text = large_mixed_text();
    tree t({{"big.txt", text}});
    const std::size_t at = text.find("\xC3\n");
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<long>(at), '\n');
    auto r = run({"-j", "4", t / "big.txt"}, to_file(t / "out"));
    EXPECT_EQ(r.exit_status, 1);
    // The column is 1 because the bad byte opens its line. A piece that counted from its own start
    // would give a smaller line and offset.
    EXPECT_EQ(r.err, "hkconv: " + t / "big.txt" + ":" + std::to_string(line) +
                         ":1: cannot convert: invalid bytes C3 at byte " + std::to_string(at) + "\n");
    // What comes before the error is written, as by one job.
    auto serial = run({"-j", "1", t / "big.txt"});
    EXPECT_TRUE(t.get("out") == serial.out);
    EXPECT_EQ(serial.err, r.err);
}

TEST(Pieces, EscapedBig5ComesBackToTheOriginalInPieces) {
    const std::string text = large_mixed_text();
    tree t({{"big.txt", text}});
    auto there = run({"-j", "4", "--unmappable=hex", "--invalid=hex", t / "big.txt"},
                     to_file(t / "big.big5"));
    EXPECT_EQ(there.exit_status, 1) << there.err;  // the cut-off character at the end
    auto back = run({"-j", "4", "-f", "BIG5-HKSCS2008", "--restore=NI,IL", t / "big.big5"},
                    to_file(t / "back.txt"));
    EXPECT_EQ(back.exit_status, 0) << back.err;
    // Everything but the cut-off end comes back, and the escapes that were
    // text in the input are read as escapes on the way back.
    std::string expected = text.substr(0, text.size() - 2);
    for (auto [escape, byte] : {std::pair{"NI--41\n", "A\n"}, std::pair{"IL--FF\n", "\xFF\n"}})
        for (std::size_t p = 0; (p = expected.find(escape, p)) != std::string::npos;)
            expected.replace(p, 7, byte);
    EXPECT_TRUE(t.get("back.txt") == expected);
}

}  // namespace

namespace {

TEST(BatchOptions, HelpAndManualDocumentThem) {
    auto r = run({"--help"});
    EXPECT_EQ(r.exit_status, 0);
    // If the manual cannot be opened, the text is empty and the searches in it fail, so a wrong
    // path does not pass unnoticed.
    std::ifstream f(std::string(HKCONV_SOURCE_DIR) + "/cli/hkconv.1");
    const std::string manual{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    for (const char* opt : {"--in-place", "--backup", "-r", "--recursive", "-L", "--include",
                            "--exclude", "--output-dir", "-j", "--jobs", "--format"}) {
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt << " missing from --help";
        std::string escaped;
        // A manual page source writes a literal hyphen as a backslash and a hyphen, so --in-place
        // is looked for as \-\-in\-place.
        for (const char* p = opt; *p; ++p) escaped += *p == '-' ? "\\-" : std::string(1, *p);
        EXPECT_NE(manual.find(escaped), std::string::npos) << opt << " missing from hkconv.1";
    }
}

}  // namespace

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>

namespace {

// ---------------------------------------------------------------------------
// Progress

// Runs a --check of a FIFO and a file with standard error on a terminal,
// feeding the FIFO only after wait; what the terminal showed.
std::string check_on_a_terminal(const tree& t, std::vector<std::string> extra, useconds_t wait) {
    int master = -1, slave = -1;
    // This text contains no progress line, so the test that looks for one fails on it and shows
    // it.
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "no terminal";
    std::vector<std::string> args = {hkconv, "--check", "-j", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(t / "fifo");
    args.push_back(t / "a.txt");
    const pid_t pid = fork();
    if (pid == 0) {
        // Only standard error goes to the terminal. The report goes to /dev/null, so that what is
        // read from the master is the progress line and messages alone.
        dup2(slave, 2);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(master);
        std::vector<char*> argv;
        // The pointers refer to the strings in args, which stay alive until execv replaces the
        // process. The list must end with a null pointer.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv failed. _exit leaves without the exit handlers and buffered output
        // that the child copied from the test program.
        _exit(127);
    }
    // While the parent held the slave open, the read below would not end when the child exits.
    close(slave);
    usleep(wait);
    // Opening the FIFO for writing waits until hkconv has it open for reading. The temporary
    // stream is closed at the end of the statement, which gives hkconv the end of its input.
    std::ofstream(t / "fifo") << "late\n";
    std::string shown;
    char buf[4096];
    // Reads until the child has exited and the terminal is closed, where Linux makes read fail
    // instead of returning 0; both end the loop. Reading comes before waitpid, so a full terminal
    // buffer cannot stop the child.
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) shown.append(buf, static_cast<std::size_t>(n));
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    return shown;
}

TEST(Progress, OnATerminalOnlyForLongWorkAndNeverWithSilent) {
    tree t({{"a.txt", chinese}});
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);
    const std::string line = "\rhkconv: 0 of 2 files, 0.0 of 0.0 MB, 0.0 MB/s";
    // 1.6 seconds of waiting is long enough for the line to appear, the 0.2 seconds below are not.
    // The 7 bytes of a.txt round to 0.0 MB.
    const std::string shown = check_on_a_terminal(t, {}, 1600000);
    EXPECT_NE(shown.find(line), std::string::npos) << shown;
    // Taken away before the command ends.
    EXPECT_TRUE(shown.ends_with("\r\033[K")) << shown;
    EXPECT_EQ(check_on_a_terminal(t, {}, 200000).find("files,"), std::string::npos);
    EXPECT_EQ(check_on_a_terminal(t, {"-s"}, 1600000).find("files,"), std::string::npos);
    // Standard error that is no terminal gets none.
    auto r = run({"--check", "-j", "2", t / "a.txt"});
    EXPECT_EQ(r.err, "");
}

}  // namespace

namespace {

// One large file on one thread (-j 1), its converted text read slowly:
// after a second the line shows the bytes done of the file's size.
TEST(Progress, OneLargeFileOnOneThreadShowsItsBytes) {
    // Adds 7-byte lines until 3 MiB are reached: 449390 of them, 3145730 bytes, shown as 3.1 MB in
    // units of a million.
    std::string text;
    while (text.size() < (3u << 20)) text += chinese;
    tree t({{"big.txt", text}});
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // hkconv writes its text into this pipe. Once the pipe is full its writes wait, so the speed
    // at which the test reads sets the speed of the conversion.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, 2);
        dup2(out[1], 1);
        close(master);
        close(out[0]);
        execl(hkconv.c_str(), hkconv.c_str(), "-j", "1", (t / "big.txt").c_str(), nullptr);
        _exit(127);
    }
    close(slave);
    // The end of the text is seen on out[0] only when no process holds the writing end, so the
    // parent gives up its copy.
    close(out[1]);
    // Reads the text a little at a time until the line with some bytes
    // shows, then all of it.
    std::string shown;
    std::size_t converted = 0;
    bool seen = false, out_open = true;
    char buf[32 * 1024];
    while (out_open) {
        pollfd line = {master, POLLIN, 0};
        // The 25 ms wait sets the pace: the 2246950 converted bytes take at least 69 reads of 32
        // KiB, about 1.7 seconds in all, so the line has time to appear before the work is done.
        // Once it was seen the wait is 0 and the rest is read at full speed.
        if (poll(&line, 1, seen ? 0 : 25) > 0 && (line.revents & POLLIN))
            if (ssize_t n = read(master, buf, sizeof buf); n > 0) shown.append(buf, static_cast<std::size_t>(n));
        seen = seen || shown.find(" MB, ") != std::string::npos;
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) out_open = false;
        else converted += static_cast<std::size_t>(n);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Collects what reached the terminal after the last poll; it waits there until the master is
    // read.
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) shown.append(buf, static_cast<std::size_t>(n));
    close(master);
    close(out[0]);
    // Each 7-byte line becomes 5 bytes of Big5, so 449390 lines give 2246950 bytes: slow reading
    // must not lose any of them.
    EXPECT_EQ(converted, text.size() / chinese.size() * chinese_big5.size());
    const std::string start = "\rhkconv: 0 of 1 files, ";
    const std::size_t at = shown.find(start);
    ASSERT_NE(at, std::string::npos) << shown;
    // stod stops at the space after the number, so a line with "0.4 of 3.1 MB" gives 0.4. With no
    // file finished yet, a value above 0 proves that the bytes of the file under way are counted.
    const double done = std::stod(shown.substr(at + start.size()));
    EXPECT_GT(done, 0.0) << shown;
    EXPECT_NE(shown.find(" of 3.1 MB, ", at), std::string::npos) << shown;
}

}  // namespace
