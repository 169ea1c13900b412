// The hkconv command, run as a process the way people run it: its output,
// messages and exit statuses for every option and error, its memory on a
// large input, and the files it leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include "cli/buffer_sizes.h"
#include "test_cli_process.h"

namespace fs = std::filesystem;

namespace {

const std::string hkconv = HKCONV_CLI_PATH;
const std::string build_dir = HKCONV_BINARY_DIR;
const std::string source_dir = HKCONV_SOURCE_DIR;
// Built from build_dir, so it has to stay below it: objects at namespace scope in one source file
// are constructed from top to bottom.
const std::string module_dir = build_dir + "/lib/iconv";

// Reads bytes unchanged. A file that cannot be opened gives an empty string and no error, so tests
// compare with known, non-empty contents.
std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Replaces any earlier contents. The stream closes when the function returns, so the data is in
// the file before a command is started on it.
void write_file(const fs::path& p, const std::string& data) {
    std::ofstream f(p, std::ios::binary);
    f << data;
}

// Puts the program's path in front of the arguments and gives it the second parameter as standard
// input, empty by default, so that a command that reads its input ends at once.
hktest::process_result run(std::vector<std::string> args, const std::string& in = {}) {
    args.insert(args.begin(), hkconv);
    hktest::process_options opt;
    opt.stdin_data = in;
    return hktest::run_process(args, opt);
}

// A fresh directory for one test's files.
class scratch_dir {
public:
    scratch_dir() {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Names of parameterised tests contain a slash, as in
        // "ItemStraddlingTheFirstReadConvertsAsAnywhereElse/replaced". Left in, it would make a
        // nested directory, of which the destructor would remove only the inner part.
        for (char& c : name)
            if (c == '/') c = '_';
        path_ = fs::path(build_dir) / "test-cli-scratch" / name;
        // Clears what a run that was killed before its destructor may have left behind; otherwise
        // the tests that list the directory would see old files.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~scratch_dir() { fs::remove_all(path_); }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }
    // Sorted, because directory iteration has no defined order and the tests compare the whole
    // list. Since it names everything in the directory, a forgotten temporary file makes the
    // comparison fail. It does not descend into subdirectories.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    fs::path path_;
};

const std::string sample_path = source_dir + "/examples/sample.txt";
const std::string expected_path = source_dir + "/tests/data/sample.big5";

TEST(Sample, ConvertsToTheCommittedBig5File) {
    // The euro sign has no form: it becomes "?", which is no silent loss.
    auto r = run({sample_path});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "hkconv: " + sample_path +
                         ": replaced 1 character without a BIG5-HKSCS2008 form (first at 11:15)\n");
    // Compared inside EXPECT_TRUE, here and for other long outputs, so that a failure prints a
    // short message and not two whole texts.
    EXPECT_TRUE(r.out == read_file(expected_path)) << "output differs from " << expected_path;
}

// With escapes in place of unmappable characters nothing is lost, hence status 0 where the plain
// conversion gives 1. Going back names only the source, as Big5 input defaults to UTF-8 output,
// and --restore=NI turns each escape into the byte it stands for.
TEST(Sample, EscapedConvertsWithoutLossAndRestoresToTheOriginal) {
    scratch_dir dir;
    auto r = run({"--unmappable=hex", "-o", dir / "sample.big5", sample_path});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    auto back = run({"-f", "BIG5-HKSCS2008", "--restore=NI", dir / "sample.big5"});
    EXPECT_EQ(back.exit_status, 0) << back.err;
    EXPECT_TRUE(back.out == read_file(sample_path));
}

// Guards the test data itself. If someone edited these characters out of the sample and its
// converted form, the conversion tests would still pass while covering less.
TEST(Sample, HoldsPlaneTwoCharactersAndAComposedLetter) {
    // U+282E2 and U+210C1 (plane 2) and U+00CA U+0304 (one Big5 code).
    std::string sample = read_file(sample_path);
    std::string expected = read_file(expected_path);
    for (const char* utf8 : {"\xF0\xA8\x8B\xA2", "\xF0\xA1\x83\x81", "\xC3\x8A\xCC\x84"})
        EXPECT_NE(sample.find(utf8), std::string::npos);
    for (const char* big5 : {"\x9D\xF2", "\x9E\x63", "\x88\x62"})
        EXPECT_NE(expected.find(big5), std::string::npos);
}

// ---------------------------------------------------------------------------
// Options: input, arguments, expected output, status and messages.

using option_case = hktest::cli_case;

class Options : public ::testing::TestWithParam<option_case> {};

// One run per row: arguments and standard input go in, and the shared helper compares the outcome
// with the row's expectations.
TEST_P(Options, ConvertAsDocumented) {
    const option_case& c = GetParam();
    hktest::expect_outcome(c, run(c.args, c.in));
}

// Directories of modules built for the tests. The first has a transliteration library with a small
// known table, so that spellings do not depend on what is installed; the second has none to load.
const std::string glyphswap_dir = "--module-dir=" + build_dir + "/test-modules/glyphswap";
const std::string no_translit_dir = "--module-dir=" + build_dir + "/test-modules/none";

// Literals are split, as in "\xA4" "b", because a hex escape takes in every hex digit after it and
// would swallow the b. Texts with a NUL carry a length, or they would end there. Status is 0 when
// nothing was lost, 1 when something was omitted, replaced without being asked for, or stopped the
// conversion. Escaping loses nothing: FF C3 A4 becomes three escapes of six bytes, so 3 bytes in
// and 18 out. Places are line:column in characters from 1, while byte offsets start at 0.
INSTANTIATE_TEST_SUITE_P(
    Cli, Options,
    ::testing::Values(
        option_case{"defaults", {}, "a\xC3\xA4" "b", "a?b", 1,
                    "hkconv: (standard input): replaced 1 character without a BIG5-HKSCS2008 form "
                    "(first at 1:2)\n"},
        option_case{"dash_is_stdin", {"-"}, "abc", "abc", 0, ""},
        option_case{"ascii_and_big5", {}, "A\xE4\xB8\xAD", "A\xA4\xA4", 0, ""},
        option_case{"composed_letter", {}, "\xC3\x8A\xCC\x84\xC3\xAA\xCC\x8C", "\x88\x62\x88\xA5", 0, ""},
        option_case{"held_letter_at_end", {}, "x\xC3\x8A", "x\x88\x66", 0, ""},
        option_case{"from_to_aliases", {"-f", "utf8", "-t", "big5hkscs"}, "\xE4\xB8\xAD", "\xA4\xA4", 0, ""},
        option_case{"long_aliases", {"--from-code=utf-8", "--to-code=BIG5-HKSCS:2008"}, "\xE4\xB8\xAD", "\xA4\xA4", 0, ""},
        option_case{"alias_any_case", {"-f", "Utf-8", "-t", "Big5-Hkscs"}, "a", "a", 0, ""},
        option_case{"c_omits_both", {"-c"}, "a\xC3\xA4" "b\xFF" "c", "abc", 1,
                    "hkconv: (standard input): omitted 1 character without a BIG5-HKSCS2008 form "
                    "(first at 1:2) and 1 invalid sequence (first at 1:4)\n"},
        option_case{"c_with_nothing_to_omit", {"-c"}, "abc", "abc", 0, ""},
        option_case{"invalid_stop", {"--invalid=stop"}, "A\xFF" "B", "A", 1,
                    "hkconv: (standard input):1:2: cannot convert: invalid bytes FF at byte 1\n"},
        option_case{"invalid_discard", {"--invalid=discard"}, "A\xFF" "B", "AB", 1,
                    "hkconv: (standard input): omitted 1 invalid sequence (first at 1:2)\n"},
        // The byte that breaks a sequence is read again: no letter lost.
        option_case{"invalid_replace", {"--invalid=replace"}, "A\xFF" "B\xC3\x41", "A?B?A", 0, ""},
        option_case{"broken_sequence_omitted", {"-c"}, "a\xC3" "Ab", "aAb", 1,
                    "hkconv: (standard input): omitted 1 invalid sequence (first at 1:2)\n"},
        option_case{"broken_sequence_replaced", {"--invalid=replace"}, "a\xC3" "Ab", "a?Ab", 0, ""},
        option_case{"broken_sequence_escaped", {"--invalid=hex"}, "a\xC3" "Ab", "aIL--C3Ab", 0, ""},
        option_case{"broken_sequence_restored", {"--restore=IL"}, "aIL--C3Ab",
                    "a\xC3" "Ab", 0, ""},
        option_case{"broken_by_a_newline_keeps_the_line", {"--invalid=hex"}, "a\xE4\xB8\nb",
                    "aIL--E4IL--B8\nb", 0, ""},
        option_case{"overlong_form_is_invalid_whole", {"--invalid=hex"}, "\xE0\x80\xAF" "a",
                    "IL--E0IL--80IL--AFa", 0, ""},
        option_case{"byte_order_mark_dropped", {"-v"}, "\xEF\xBB\xBF" "ab", "ab", 0,
                    "hkconv: 5 bytes in, 2 bytes out, 0 characters replaced, 1 byte-order mark "
                    "dropped\n"},
        option_case{"byte_order_mark_only_at_the_start", {}, "a\xEF\xBB\xBF", "a?", 1,
                    "hkconv: (standard input): replaced 1 character without a BIG5-HKSCS2008 form "
                    "(first at 1:2)\n"},
        option_case{"invalid_hex", {"--invalid=hex"}, "A\xFF" "B", "AIL--FFB", 0, ""},
        option_case{"unmappable_replace", {"--unmappable=replace"}, "\xE2\x82\xAC", "?", 1,
                    "hkconv: (standard input): replaced 1 character without a BIG5-HKSCS2008 form "
                    "(first at 1:1)\n"},
        option_case{"silent_keeps_the_status", {"-s"}, "\xE2\x82\xAC", "?", 1, ""},
        option_case{"unmappable_discard", {"--unmappable=discard"}, "a\xC3\xA4" "b", "ab", 1,
                    "hkconv: (standard input): omitted 1 character without a BIG5-HKSCS2008 form "
                    "(first at 1:2)\n"},
        option_case{"unmappable_hex", {"--unmappable=hex"}, "a\xC3\xA4" "b", "aNI--C3NI--A4b", 0, ""},
        option_case{"translit", {glyphswap_dir, "--unmappable=translit"},
                    "\xE2\x82\xAC \xC3\xA4 Stra\xC3\x9F" "e \xE2\x80\x9E", "EUR a Strasse ,,", 0, ""},
        option_case{"translit_suffix", {glyphswap_dir, "-t", "BIG5-HKSCS//TRANSLIT"},
                    "\xE2\x82\xAC", "EUR", 0, ""},
        option_case{"ignore_suffix", {"-t", "big5hkscs//IGNORE"}, "a\xE2\x82\xAC\xFF", "a", 1,
                    "hkconv: (standard input): omitted 1 character without a BIG5-HKSCS2008 form "
                    "(first at 1:2) and 1 invalid sequence (first at 1:3)\n"},
        option_case{"translit_and_ignore_suffixes", {glyphswap_dir, "-t", "BIG5-HKSCS//TRANSLIT//IGNORE"},
                    "\xE2\x82\xAC\xFF", "EUR", 1,
                    "hkconv: (standard input): omitted 1 invalid sequence (first at 1:2)\n"},
        option_case{"names_ignore_punctuation", {"-f", "utf_8", "-t", "big5hkscs2008"}, "\xE4\xB8\xAD",
                    "\xA4\xA4", 0, ""},
        option_case{"big5_source_defaults_to_utf8", {"-f", "big5-hkscs"}, "\xA4\xA4", "\xE4\xB8\xAD", 0, ""},
        option_case{"restore_ni", {"--restore=NI"}, "aNI--41b NI--88NI--A7 IL--FF", "aAb \x88\xA7 IL--FF", 0, ""},
        option_case{"restore_il", {"--restore=IL"}, "NI--41 IL--ff", "NI--41 \xFF", 0, ""},
        option_case{"restore_both", {"--restore=ni,il"}, "NI--41IL--42", "AB", 0, ""},
        option_case{"restore_not_an_escape", {"--restore=NI"}, "NI--4G NI-x", "NI--4G NI-x", 0, ""},
        option_case{"string", {"--string"}, "abc\xE4\xB8\xAD", "abc\xA4\xA4", 0, ""},
        option_case{"string_stops_at_nul", {"--string"}, std::string("A\0B", 3), "A", 1,
                    "hkconv: (standard input):1:2: stopped at a NUL byte at byte 1; use --skip-nul "
                    "to drop NUL bytes\n"},
        option_case{"string_skip_nul", {"--string", "--skip-nul"}, std::string("A\0B", 3), "AB", 0, ""},
        option_case{"stream_keeps_nul", {}, std::string("A\0B", 3), std::string("A\0B", 3), 0, ""},
        option_case{"string_invalid", {"--string"}, "A\nB\xFF" "C", "A\nB", 1,
                    "hkconv: (standard input):2:2: cannot convert: invalid bytes FF at byte 3\n"},
        option_case{"string_invalid_replace", {"--string", "--invalid=replace"}, "A\xFF" "B", "A?B", 0, ""},
        option_case{"string_cut_off", {"--string"}, "ab\xC3", "ab", 1,
                    "hkconv: (standard input): incomplete character at end of input (bytes C3 at "
                    "byte 2)\n"},
        option_case{"string_cut_off_replace", {"--string", "--invalid=replace"}, "ab\xC3", "ab?", 0, ""},
        option_case{"verbose", {"-v"}, "a\xC3\xA4" "b\xE4\xB8\xAD", "a?b\xA4\xA4", 1,
                    "hkconv: (standard input): replaced 1 character without a BIG5-HKSCS2008 form "
                    "(first at 1:2)\n"
                    "hkconv: 7 bytes in, 5 bytes out, 1 character replaced\n"},
        option_case{"verbose_invalid", {"--verbose", "--invalid=hex", "--unmappable=hex"}, "\xFF\xC3\xA4",
                    "IL--FFNI--C3NI--A4", 0,
                    "hkconv: 3 bytes in, 18 bytes out, 1 character escaped, 1 invalid sequence escaped\n"},
        option_case{"verbose_string", {"-v", "--string"}, "a\xC3\xA4", "a?", 1,
                    "hkconv: (standard input): replaced characters without a BIG5-HKSCS2008 form "
                    "(2 input bytes)\n"
                    "hkconv: 3 bytes in, 2 bytes out, 2 input bytes replaced\n"},
        option_case{"check_losses", {"--check"},
                    "a\xE2\x82\xAC\nb\xFF\xE2\x82\xAC\xCC\x84\xC3\x41",
                    "(standard input): 4 characters convert to BIG5-HKSCS2008, 3 characters without a "
                    "BIG5-HKSCS2008 form, 2 invalid sequences\n"
                    "  U+20AC '\xE2\x82\xAC' has no BIG5-HKSCS2008 form: 2 times, first at 1:2\n"
                    "  U+0304 '\xE2\x97\x8C\xCC\x84' has no BIG5-HKSCS2008 form: 1 time, first at 2:4\n"
                    "  invalid bytes FF: 1 time, first at 2:2 (byte 6)\n"
                    "  invalid bytes C3: 1 time, first at 2:5 (byte 12)\n",
                    1, ""},
        // Every newline counts, also the one that broke a sequence.
        option_case{"check_places_after_a_broken_line", {"--check"},
                    "a\xE4\xB8\nline2\nline3 \xFF\n",
                    "(standard input): 15 characters convert to BIG5-HKSCS2008, 2 invalid sequences\n"
                    "  invalid bytes E4 B8: 1 time, first at 1:2 (byte 1)\n"
                    "  invalid bytes FF: 1 time, first at 3:7 (byte 16)\n",
                    1, ""},
        option_case{"check_cut_off", {"--check"}, "ab\xE4\xB8",
                    "(standard input): 2 characters convert to BIG5-HKSCS2008, an incomplete character "
                    "at the end\n"
                    "  incomplete character at end of input: bytes E4 B8 at 1:3 (byte 2)\n",
                    1, ""}),
    [](const auto& p) { return std::string(p.param.name); });

// The modules of the build tree load the transliteration library of the
// build tree, so that the README's example works right after the build.
TEST(Options, TranslitWorksFromTheBuildTree) {
    // No --module-dir here, so the command has to find both its modules and the transliteration
    // library by itself.
    auto r = run({"--unmappable=translit"}, "Caf\xC3\xA9 \xE2\x82\xAC" "5 \xC3\xA4\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    auto back = run({"-f", "BIG5-HKSCS2008"}, r.out);
    // Spellings are one-way: the accented letter that has a Big5 form returns as it was, but the
    // euro sign and the umlaut come back as the text that replaced them.
    EXPECT_EQ(back.out, "Caf\xC3\xA9 EUR5 a\n");
    EXPECT_EQ(back.exit_status, 0);
}

TEST(Options, TranslitWithoutTheLibrarySaysSoAndCountsWhatHappened) {
    auto r = run({no_translit_dir, "--unmappable=translit", "-v"}, "\xE2\x82\xAC");
    EXPECT_EQ(r.out, "?");
    EXPECT_EQ(r.exit_status, 1);
    // rfind with position 0 tests for a prefix. The reason in parentheses comes from the system's
    // loader and varies, so it is left out of the comparison.
    EXPECT_EQ(r.err.rfind("hkconv: cannot load the transliteration library (", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nhkconv: (standard input): replaced 1 character without a "
                         "BIG5-HKSCS2008 form (first at 1:1)\n"
                         "hkconv: 3 bytes in, 1 bytes out, 0 characters transliterated, "
                         "1 character replaced\n"),
              std::string::npos)
        << r.err;
}

TEST(Options, UntransliterableCharactersCountAsReplaced) {
    // The stand-in library's table spells the euro sign; it has no entry
    // for U+2A700, a CJK extension character, which becomes "?".
    auto r = run({glyphswap_dir, "--unmappable=translit", "-v"}, "\xE2\x82\xAC\xF0\xAA\x9C\x80");
    // The first character is spelled with three letters and the second becomes "?", which gives 7
    // bytes in and 4 out. Only the second counts as lost, so the place is 1:2 and the status 1.
    EXPECT_EQ(r.out, "EUR?");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "hkconv: (standard input): replaced 1 character without a BIG5-HKSCS2008 form "
                     "(first at 1:2)\n"
                     "hkconv: 7 bytes in, 4 bytes out, 1 character transliterated, 1 character "
                     "replaced\n");
}

TEST(Options, IconvSpellingsOfHelpAndUsage) {
    auto help = run({"-?"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.out.rfind("Usage: hkconv ", 0), 0u);
    // Tells the full help from the one-line usage text, which begins with the same words.
    EXPECT_GT(help.out.size(), 1000u);
    auto usage = run({"--usage"});
    EXPECT_EQ(usage.exit_status, 0);
    EXPECT_EQ(usage.out, "Usage: hkconv [-f FROM] [-t TO] [OPTION...] [FILE...]\n");
}

// Six bytes, four characters: two letters, the newline, and one three-byte character.
TEST(Options, CheckOfCleanTextCountsCharactersNotBytes) {
    auto r = run({"--check"}, "ab\n\xE4\xB8\xAD");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "(standard input): 4 characters convert to BIG5-HKSCS2008\n");
}

// A file with losses must not hide the report of another, and one lossy file is enough for status
// 1. The texts are searched for, as the lines begin with the full scratch path.
TEST(Options, CheckReportsEveryFileAndFailsIfAnyLoses) {
    scratch_dir dir;
    write_file(dir / "clean.txt", "abc");
    write_file(dir / "lossy.txt", "\xE2\x82\xAC");
    auto r = run({"--check", dir / "clean.txt", dir / "lossy.txt"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.out.find("clean.txt: 3 characters convert"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("lossy.txt: 0 characters convert to BIG5-HKSCS2008, 1 character without"),
              std::string::npos)
        << r.out;
}

TEST(Options, ListShowsTheConversionsAndTheNames) {
    auto r = run({"-l"});
    EXPECT_EQ(r.exit_status, 0);
    // The path is normalised on the expected side too, because the command prints it in that form
    // whatever detours the build directory's name contains.
    EXPECT_EQ(r.out, "Conversions in " + fs::path(module_dir).lexically_normal().string() +
                         ":\n"
                         "  BIG5-HKSCS2008 to UTF-8\n"
                         "  UTF-8 to BIG5-HKSCS2008\n"
                         "Code-set names (case does not matter):\n"
                         "  UTF-8            UTF8, utf-8\n"
                         "  BIG5-HKSCS2008   BIG5-HKSCS:2008, BIG5-HKSCS, BIG5HKSCS\n");
    // A directory without modules is no error for --list; it prints "(none)" in place of the
    // conversions.
    auto empty = run({"--list", "--module-dir=" + source_dir + "/examples"});
    EXPECT_NE(empty.out.find("  (none)\n"), std::string::npos);
}

// Ties the three lists of options together: a new option has to be added here, in the help text
// and in the manual.
TEST(Options, HelpAndManualDocumentEveryOption) {
    auto r = run({"--help"});
    EXPECT_EQ(r.exit_status, 0);
    std::string manual = read_file(source_dir + "/cli/hkconv.1");
    for (const char* opt : {"-f", "--from-code", "-t", "--to-code", "-o", "--output", "-c",
                            "--invalid", "--unmappable", "--restore", "--string", "--skip-nul",
                            "--check", "-v", "--verbose", "-s", "--silent", "-l", "--list", "--module-dir",
                            "--help", "--usage", "--version"}) {
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt << " missing from --help";
        // Man pages escape the hyphen.
        std::string escaped;
        // Builds the manual's spelling, in which each hyphen is preceded by a backslash: --to-code
        // is looked for as \-\-to\-code.
        for (const char* p = opt; *p; ++p) escaped += *p == '-' ? "\\-" : std::string(1, *p);
        EXPECT_NE(manual.find(escaped), std::string::npos) << opt << " missing from hkconv.1";
    }
    for (const char* mode : {"stop", "discard", "replace", "hex", "translit"})
        EXPECT_NE(r.out.find(mode), std::string::npos) << mode;
}

// Checks the page as a reader sees it. The accented letters exist only after rendering, so a wrong
// escape in the source would not show in a search of the file.
TEST(Options, RenderedManualNamesTheComposedLetters) {
    const std::string groff = "/usr/bin/groff";
    if (!fs::exists(groff)) GTEST_SKIP() << "groff is not installed";
    hktest::process_options opt;
    opt.stdin_file = source_dir + "/cli/hkconv.1";
    auto r = hktest::run_process({groff, "-man", "-Tutf8"}, opt);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The letters that join a following macron or caron are E and e with a
    // circumflex (U+00CA, U+00EA).
    EXPECT_NE(r.out.find("(\xC3\x8A or \xC3\xAA followed by"), std::string::npos) << r.out;
}

TEST(Options, VersionNamesTheProgramItsModulesAndTheirVectorPath) {
    auto r = run({"--version"});
    EXPECT_EQ(r.exit_status, 0);
    const std::string first_lines = std::string("hkconv ") + HKCONV_VERSION_TEXT +
                                    "\nmodules: " +
                                    fs::path(module_dir).lexically_normal().string() + "\n";
    // Only the first two lines are compared here; what follows them is cut out below and checked
    // on its own. The ASSERT ends the test if they differ, since the rest would then be cut at the
    // wrong place.
    ASSERT_EQ(r.out.substr(0, first_lines.size()), first_lines);
    // Which path depends on the processor; the engine's tests tie the rule
    // to the modules' dispatcher.
    const std::string path_line = r.out.substr(first_lines.size());
    EXPECT_TRUE(path_line == "vector path: portable\n" || path_line == "vector path: avx2\n" ||
                path_line == "vector path: avx512\n")
        << path_line;
}

TEST(Files, ACharacterCutOffAtTheEndOfOneFileDoesNotStopTheNext) {
    scratch_dir dir;
    write_file(dir / "a.txt", "ab\xE4\xB8");
    write_file(dir / "b.txt", "cd");
    // Run once plainly and once with -c, because -c omits invalid sequences but must still report
    // a character that the end of the file cuts short.
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"-c"}}) {
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"-o", dir / "out.big5", dir / "a.txt", dir / "b.txt"});
        auto r = run(args);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, "hkconv: " + (dir / "a.txt").string() +
                             ": incomplete character at end of input (bytes E4 B8 at byte 2)\n");
        // Both files contribute what was whole: "ab" without the two stray bytes, then "cd". The
        // next file starts a character afresh and does not try to complete the broken one.
        EXPECT_EQ(read_file(dir / "out.big5"), "abcd");
    }
}

TEST(Files, AMissingInputIsReportedAndTheOthersConverted) {
    scratch_dir dir;
    write_file(dir / "a.txt", "ab");
    write_file(dir / "b.txt", "cd");
    // The missing file stands between two good ones, so the test sees both that earlier output is
    // kept and that later files are still read.
    auto r = run({"-o", dir / "out.big5", dir / "a.txt", dir / "missing.txt", dir / "b.txt"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "hkconv: cannot open " + (dir / "missing.txt").string() +
                         ": No such file or directory\n");
    EXPECT_EQ(read_file(dir / "out.big5"), "abcd");
    // With nothing readable at all there is nothing to show.
    auto none = run({dir / "missing.txt", source_dir + "/examples"});
    // Status 1 above means that part of the work was done. When no input could be read at all, as
    // with a missing file and a directory, the status is 2.
    EXPECT_EQ(none.exit_status, 2);
    EXPECT_EQ(none.out, "");
}

TEST(Options, SeveralFilesConvertOneAfterTheOther) {
    scratch_dir dir;
    write_file(dir / "a.txt", "one \xC3\x8A");
    write_file(dir / "b.txt", "\xCC\x84 two");
    // Each file is a conversion of its own: a letter at the end of one does
    // not join a mark at the start of the next.
    auto r = run({dir / "a.txt", "-", dir / "b.txt"}, "\xE4\xB8\xAD");
    EXPECT_EQ(r.exit_status, 1);
    // The letter at the end of a.txt is written alone as 88 66. "-" takes its turn among the
    // files. The mark that opens b.txt has no letter before it and no form, so it becomes "?", and
    // its place 1:1 is counted from the start of its own file.
    EXPECT_EQ(r.out, "one \x88\x66\xA4\xA4? two");
    EXPECT_EQ(r.err, "hkconv: " + (dir / "b.txt").string() +
                         ": replaced 1 character without a BIG5-HKSCS2008 form (first at 1:1)\n");
}

// ---------------------------------------------------------------------------
// Errors: what is printed and the exit status.

struct error_case {
    const char* name;
    std::vector<std::string> args;
    std::string in;
    // 1 when the text could not be converted completely, 2 when the command could not do its work:
    // bad arguments, no module, unreadable input or unwritable output.
    int status;
    std::string err;
};

void PrintTo(const error_case& c, std::ostream* os) { *os << c.name; }


class Errors : public ::testing::TestWithParam<error_case> {};

// Only messages and status are compared. Output written before an error is covered by the option
// cases and the buffer tests.
TEST_P(Errors, SayWhatWentWrong) {
    const error_case& c = GetParam();
    auto r = run(c.args, c.in);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err, c.err);
}

// Ends the messages about wrong usage only. Errors about files and modules do without it, because
// the help text would not explain them.
const std::string try_help = "Try 'hkconv --help' for more information.\n";
// Holds a module file that does not have all the entry points the command needs, so that the
// lookup by name is what goes wrong.
const std::string incomplete_dir = build_dir + "/test-modules/incomplete";

INSTANTIATE_TEST_SUITE_P(
    Cli, Errors,
    ::testing::Values(
        error_case{"invalid_bytes_with_place", {}, "x\ny\xC3\x41z", 1,
                   "hkconv: (standard input):2:2: cannot convert: invalid bytes C3 at byte 3\n"},
        error_case{"invalid_after_wide_characters", {}, "\xE4\xB8\xAD\xE6\x96\x87\x80", 1,
                   "hkconv: (standard input):1:3: cannot convert: invalid bytes 80 at byte 6\n"},
        error_case{"incomplete_at_end", {}, "ab\xE4\xB8", 1,
                   "hkconv: (standard input): incomplete character at end of input (bytes E4 B8 at "
                   "byte 2)\n"},
        error_case{"incomplete_even_with_c", {"-c"}, "ab\xE4", 1,
                   "hkconv: (standard input): incomplete character at end of input (bytes E4 at byte "
                   "2)\n"},
        error_case{"unknown_from", {"-f", "latin1"}, "", 2,
                   "hkconv: unknown code set 'latin1'; try 'hkconv -l'\n"},
        error_case{"unknown_to", {"-t", "BIG5"}, "", 2,
                   "hkconv: unknown code set 'BIG5'; try 'hkconv -l'\n"},
        error_case{"no_module", {"--module-dir=" + source_dir + "/examples"}, "", 2,
                   "hkconv: no conversion from UTF-8 to BIG5-HKSCS2008 (looked in " + source_dir +
                       "/examples); try 'hkconv -l'\n"},
        error_case{"missing_entry_point", {"--module-dir=" + incomplete_dir}, "", 2,
                   "hkconv: module " + incomplete_dir +
                       "/UTF-8%BIG5-HKSCS2008.so has no entry point _icv_iconvctl\n"},
        error_case{"missing_file", {"no-such-file.txt"}, "", 2,
                   "hkconv: cannot open no-such-file.txt: No such file or directory\n"},
        error_case{"directory_as_input", {source_dir + "/examples"}, "", 2,
                   "hkconv: cannot read " + source_dir + "/examples: Is a directory\n"},
        error_case{"unknown_option", {"--frobnicate"}, "", 2,
                   "hkconv: unknown option '--frobnicate'\n" + try_help},
        error_case{"unknown_short_option", {"-x"}, "", 2, "hkconv: unknown option '-x'\n" + try_help},
        error_case{"missing_value", {"-f"}, "", 2, "hkconv: option '-f' needs a value\n" + try_help},
        error_case{"bad_invalid", {"--invalid=skip"}, "", 2,
                   "hkconv: invalid --invalid value 'skip' (use stop, discard, replace or hex)\n" +
                       try_help},
        error_case{"bad_unmappable", {"--unmappable=stop"}, "", 2,
                   "hkconv: invalid --unmappable value 'stop' (use replace, discard, hex or "
                   "translit)\n" +
                       try_help},
        error_case{"bad_restore", {"--restore=NI,XX"}, "", 2,
                   "hkconv: invalid --restore value 'NI,XX' (use NI, IL or NI,IL)\n" + try_help},
        error_case{"skip_nul_alone", {"--skip-nul"}, "", 2,
                   "hkconv: --skip-nul needs --string\n" + try_help},
        error_case{"string_with_c", {"--string", "-c"}, "", 2,
                   "hkconv: --string cannot be combined with -c\n" + try_help},
        error_case{"string_with_hex", {"--string", "--invalid=hex"}, "", 2,
                   "hkconv: --string takes only --invalid=stop or --invalid=replace\n" + try_help},
        error_case{"string_with_translit", {"--string", "--unmappable=translit"}, "", 2,
                   "hkconv: --string takes only --unmappable=replace\n" + try_help},
        error_case{"string_with_restore", {"--string", "--restore=NI"}, "", 2,
                   "hkconv: --string cannot be combined with --restore\n" + try_help},
        error_case{"check_with_output", {"--check", "-o", "x"}, "", 2,
                   "hkconv: --check writes nothing; it cannot be combined with -o\n" + try_help},
        error_case{"check_with_string", {"--check", "--string"}, "", 2,
                   "hkconv: --check cannot be combined with --string\n" + try_help},
        error_case{"check_with_mode", {"--check", "-c"}, "", 2,
                   "hkconv: --check reports every loss; it takes no -c, --invalid, --unmappable or "
                   "--restore\n" +
                       try_help},
        error_case{"output_directory_missing", {"-o", "/no-such-dir/x.big5"}, "abc", 2,
                   "hkconv: cannot create /no-such-dir/x.big5: No such file or directory\n"},
        error_case{"empty_output_name", {"-o", ""}, "", 2,
                   "hkconv: the output file name is empty\n" + try_help}),
    [](const auto& p) { return std::string(p.param.name); });

// On Linux each write to /dev/full fails for lack of space. The sample alone would give status 1
// for its euro sign, so the 2 shows that an output error outranks a loss; the text also shows that
// the loss is not reported as well.
TEST(Errors, WriteFailureIsAnOutputError) {
    hktest::process_options opt;
    opt.stdout_file = "/dev/full";
    auto r = hktest::run_process({hkconv, sample_path}, opt);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "hkconv: cannot write standard output: No space left on device\n");
}

// Informational text is output like any other: if it cannot be delivered the command must say so
// and must not exit with 0.
TEST(Errors, WriteFailureOfInformationIsAnOutputError) {
    hktest::process_options opt;
    opt.stdout_file = "/dev/full";
    for (const char* option : {"--help", "--version", "-l"}) {
        auto r = hktest::run_process({hkconv, option}, opt);
        EXPECT_EQ(r.exit_status, 2) << option;
        EXPECT_EQ(r.err, "hkconv: cannot write standard output: No space left on device\n")
            << option;
    }
}

TEST(Errors, OutputMayNotBeAnInput) {
    scratch_dir dir;
    write_file(dir / "notes.txt", "abc");
    fs::create_symlink(dir / "notes.txt", dir / "other-name.txt");
    // Both the file's own name and a link to it are refused, so comparing names would not be
    // enough; the files behind them have to be compared. The message repeats the name the user
    // typed, and the input keeps its contents.
    for (const std::string& out : {std::string(dir / "notes.txt"), std::string(dir / "other-name.txt")}) {
        auto r = run({"-o", out, dir / "notes.txt"});
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err, "hkconv: the output file " + out + " is also an input file\n");
        EXPECT_EQ(read_file(dir / "notes.txt"), "abc");
    }
}

// ---------------------------------------------------------------------------
// -o: the named file appears only whole.

TEST(Output, ReplacesTheFileOnSuccess) {
    scratch_dir dir;
    write_file(dir / "out.big5", "old contents");
    // Restricts the old file to its owner, so the command replaces a file whose mode differs from
    // that of a new one.
    chmod((dir / "out.big5").c_str(), 0600);
    auto r = run({"-s", "-o", dir / "out.big5", sample_path});
    // A loss is not a failure of the output: the status is 1, yet the file is replaced by the
    // complete conversion. The listing below shows that no temporary file stays beside it.
    EXPECT_EQ(r.exit_status, 1) << r.err;  // the euro sign became "?"
    EXPECT_TRUE(read_file(dir / "out.big5") == read_file(expected_path));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.big5"});
}

TEST(Output, NewFileGetsTheUsualMode) {
    scratch_dir dir;
    auto r = run({"--output=" + (dir / "new.big5").string()}, "abc");
    EXPECT_EQ(r.exit_status, 0);
    struct stat st{};
    ASSERT_EQ(stat((dir / "new.big5").c_str(), &st), 0);
    // The mask can be read only by setting it, so it is set to 0 and put back at once. The command
    // inherited the same mask: with 022, the expected mode is 0666 & ~022 = 0644.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(Output, LeavesNoPartialFileAfterAFailure) {
    // Invalid input after more than one buffer of good text: the converted
    // part must not reach the named file, and no temporary file stays.
    scratch_dir dir;
    std::string text(200000, 'a');
    text += "\xFF";
    write_file(dir / "bad.txt", text);
    write_file(dir / "kept.big5", "old contents");
    // One target exists and one does not. After the failures the first must hold its old text and
    // the second must not have appeared, which the listing at the end checks together.
    for (const char* target : {"kept.big5", "never.big5"}) {
        auto r = run({"-o", dir / target, dir / "bad.txt"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, "hkconv: " + (dir / "bad.txt").string() +
                             ":1:200001: cannot convert: invalid bytes FF at byte 200000\n");
    }
    EXPECT_EQ(read_file(dir / "kept.big5"), "old contents");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"bad.txt", "kept.big5"}));
}

TEST(Output, LeavesNoPartialFileWhenInterrupted) {
    scratch_dir dir;
    hktest::process_options opt;
    // Enough input to get the command going; the helper holds back the end of the input while the
    // callback runs, as the comment inside it relies on.
    opt.stdin_data = std::string(100000, 'a');
    opt.while_running = [&](pid_t pid) {
        // The temporary file exists once the command has started; stop it
        // while it still waits for the rest of its input.
        for (int i = 0; i < 200 && dir.entries().empty(); ++i) usleep(10000);
        kill(pid, SIGTERM);
    };
    auto r = hktest::run_process({hkconv, "-o", dir / "out.big5"}, opt);
    // The process has to end by the signal itself and not by a normal exit after cleaning up, so
    // that a shell or script that started it can see it was interrupted.
    EXPECT_EQ(r.signal, SIGTERM);
    // front() is evaluated only if the check fails, and then the list has at least one entry; on
    // success the message is not built.
    EXPECT_TRUE(dir.entries().empty()) << dir.entries().front();
}

// What tells whether a name still leads to the same file: replacing it by renaming gives another
// inode, and writing in place keeps it.
struct file_identity {
    dev_t dev;
    ino_t ino;
    mode_t mode;
    nlink_t links;
};

file_identity identity(const fs::path& p) {
    struct stat st{};
    // lstat and not stat, so that a symbolic link is described itself and not the file it points
    // to.
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return {st.st_dev, st.st_ino, st.st_mode, st.st_nlink};
}

TEST(Output, DashIsStandardOutput) {
    auto r = run({"-o", "-"}, "A\xE4\xB8\xAD");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "A\xA4\xA4");
}

TEST(Output, ADeviceIsWrittenAndStaysADevice) {
    auto r = run({"-o", "/dev/null"}, "abc");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Putting a finished temporary file in place of this name would turn the device into a regular
    // file, which a process running as root could really do. The type must therefore be unchanged.
    EXPECT_TRUE(S_ISCHR(identity("/dev/null").mode));
}

TEST(Output, AFifoIsWrittenStraightAndStaysAFifo) {
    scratch_dir dir;
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    // The reader opens the FIFO as the command does, so neither waits for
    // the other for ever.
    pid_t reader = fork();
    if (reader == 0) {
        std::ifstream f(fifo, std::ios::binary);
        // Reads until the command closes its end, which is the end of file on a FIFO.
        std::string text{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        // The unnamed stream is destroyed at the end of the statement, which writes and closes the
        // file. That has to happen before _exit, which runs no destructors.
        std::ofstream(dir / "read.txt", std::ios::binary) << text;
        // Leaves without running the exit handlers and stream flushes that the child inherited
        // from the test program; they belong to the parent.
        _exit(0);
    }
    auto r = run({"-o", fifo}, "A\xE4\xB8\xAD");
    int status = 0;
    // The result file is complete only when the child has ended, so the test waits here before
    // reading it.
    waitpid(reader, &status, 0);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "read.txt"), "A\xA4\xA4");
    EXPECT_TRUE(S_ISFIFO(identity(fifo).mode));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"pipe", "read.txt"}));
}

TEST(Output, ASymbolicLinkStaysAndItsTargetIsReplaced) {
    scratch_dir dir;
    write_file(dir / "target.big5", "old");
    fs::create_directories(dir / "links");
    // The link's text is relative and is resolved from the directory that holds the link, not from
    // the current one. A command that simply used the text as a path would write to the wrong
    // place.
    fs::create_symlink("../target.big5", dir / "links" / "out.big5");
    auto r = run({"-o", dir / "links" / "out.big5"}, "A\xE4\xB8\xAD");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(S_ISLNK(identity(dir / "links" / "out.big5").mode));
    EXPECT_EQ(read_file(dir / "target.big5"), "A\xA4\xA4");
    // The listing covers the target's directory, where a temporary file for it might have stayed.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"links", "target.big5"}));
}

TEST(Output, AHardLinkedFileIsWrittenInPlaceOnlyAfterSuccess) {
    scratch_dir dir;
    write_file(dir / "a.big5", "old");
    // Two names for one file. Renaming a new file over one of them would leave the other with the
    // old contents, so here the command has to write into the existing file.
    fs::create_hard_link(dir / "a.big5", dir / "b.big5");
    const file_identity before = identity(dir / "a.big5");
    // A failed conversion leaves both names as they were.
    auto failed = run({"-o", dir / "a.big5"}, "ab\xFF");
    // Writing in place cannot be undone, so the conversion must have succeeded before the first
    // byte is written. The invalid byte comes after good text, and the other name must still read
    // "old".
    EXPECT_EQ(failed.exit_status, 1);
    EXPECT_EQ(read_file(dir / "b.big5"), "old");
    auto r = run({"-o", dir / "a.big5"}, "A\xE4\xB8\xAD");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const file_identity after = identity(dir / "a.big5");
    // Same inode and still two links: the file was written, not replaced, and the text is
    // therefore seen through the other name as well.
    EXPECT_EQ(after.ino, before.ino);
    EXPECT_EQ(after.links, 2u);
    EXPECT_EQ(read_file(dir / "b.big5"), "A\xA4\xA4");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.big5", "b.big5"}));
}

TEST(Output, AReplacedFileKeepsItsMode) {
    scratch_dir dir;
    // 0755 has bits that a new file would not get, and 0600 lacks some that it would, so a mode
    // taken over from the defaults fails for at least one of them.
    for (mode_t mode : {0600, 0640, 0755}) {
        write_file(dir / "out.big5", "old");
        chmod((dir / "out.big5").c_str(), mode);
        auto r = run({"-o", dir / "out.big5"}, "abc");
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(identity(dir / "out.big5").mode & 07777, mode);
    }
}

// Directory and file permissions do not bind root, so as root these tests run
// the command as nobody. Nobody may not reach the build tree (a checkout in a
// private directory), so the command and its modules are copied into a fresh
// directory that every user can enter, and the test's files live there too.
class other_user_dir {
public:
    other_user_dir() {
        std::string templ = (fs::temp_directory_path() / "hkconv-user-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in templ, so the string must be modifiable
        // and is used as the path only after the call.
        if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
        fs::create_directories(path_ / "bin");
        fs::create_directories(path_ / "lib" / "iconv");
        // The copies keep the layout of a bin directory beside lib/iconv, and the tests run the
        // command without --module-dir.
        fs::copy_file(hkconv, path_ / "bin" / "hkconv");
        for (const auto& e : fs::directory_iterator(module_dir))
            if (e.path().extension() == ".so")
                fs::copy_file(e.path(), path_ / "lib" / "iconv" / e.path().filename());
        // mkdtemp makes the directory accessible to its owner only. Each level needs read and
        // search permission for others, or the other user could not reach the command at the
        // bottom.
        for (const auto& d : {path_, path_ / "bin", path_ / "lib", path_ / "lib" / "iconv"})
            fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    }
    ~other_user_dir() { fs::remove_all(path_); }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    // The command line that runs the copied command, as nobody when root.
    std::vector<std::string> command() const {
        std::vector<std::string> args;
        // An ordinary user is bound by permissions already and runs the command directly. For
        // root, setpriv changes user and group and drops the supplementary groups, which might
        // otherwise still grant access.
        if (geteuid() == 0)
            args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        args.push_back(path_ / "bin" / "hkconv");
        return args;
    }

private:
    fs::path path_;
};

// The permission tests need a process that permissions bind: either the tests are not run by root,
// or setpriv is there to give up root's rights.
bool can_run_as_other_user() { return geteuid() != 0 || fs::exists("/usr/bin/setpriv"); }

TEST(Output, AWritableFileInADirectoryThatTakesNoNewFileIsWrittenInPlace) {
    if (!can_run_as_other_user()) GTEST_SKIP() << "no setpriv to run as another user";
    other_user_dir dir;
    fs::create_directories(dir / "locked");
    write_file(dir / "locked" / "out.big5", "old");
    chmod((dir / "locked" / "out.big5").c_str(), 0666);
    // The file may be written by anyone, but the directory takes no new entry, so a temporary file
    // beside the target is impossible and writing in place is the only way left.
    chmod((dir / "locked").c_str(), 0555);
    std::vector<std::string> args = dir.command();
    args.insert(args.end(), {"-o", dir / "locked" / "out.big5"});
    hktest::process_options opt;
    opt.stdin_data = "A\xE4\xB8\xAD";
    auto r = hktest::run_process(args, opt);
    // Makes the directory writable again before any check, because a user other than root could
    // not delete the file inside it when the scratch directory is removed.
    chmod((dir / "locked").c_str(), 0755);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "locked" / "out.big5"), "A\xA4\xA4");
    EXPECT_EQ(identity(dir / "locked" / "out.big5").mode & 0777, 0666u);
}

TEST(Output, AFileThatMayNotBeWrittenIsNotReplaced) {
    if (!can_run_as_other_user()) GTEST_SKIP() << "no setpriv to run as another user";
    other_user_dir dir;
    fs::create_directories(dir / "open");
    chmod((dir / "open").c_str(), 0777);
    write_file(dir / "open" / "out.big5", "old");
    // The opposite of the previous case: the directory would allow the file to be swapped for a
    // new one, since renaming asks only for the directory's permission. The command must respect
    // the file's own mode and refuse.
    chmod((dir / "open" / "out.big5").c_str(), 0444);
    std::vector<std::string> args = dir.command();
    args.insert(args.end(), {"-o", dir / "open" / "out.big5"});
    hktest::process_options opt;
    opt.stdin_data = "abc";
    auto r = hktest::run_process(args, opt);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "hkconv: cannot write " + (dir / "open" / "out.big5").string() +
                         ": Permission denied\n");
    EXPECT_EQ(read_file(dir / "open" / "out.big5"), "old");
}

TEST(Output, OmissionsStillWriteTheFile) {
    scratch_dir dir;
    auto r = run({"-c", "-o", dir / "out.big5"}, "a\xE2\x82\xAC" "b");
    // Omitting with -c gives status 1 but is a completed conversion, so unlike after a stop the
    // file is written.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(read_file(dir / "out.big5"), "ab");
}

// ---------------------------------------------------------------------------
// Streaming.

TEST(Streaming, ByteAtATimeThroughAPipeEqualsTheWholeFile) {
    // Adds to the sample the sequences that take several bytes to recognise: letters with and
    // without a mark, an invalid and a broken sequence, whole escapes, the beginning of one that
    // is none, and characters without a form. Input that arrives byte by byte is cut inside each
    // of them.
    const std::string mixed = read_file(sample_path) +
                              "\xC3\x8A\xCC\x8C \xC3\xAA\xCC\x84 \xC3\x8A" "A \xFF\xC3\x41 "
                              "NI--41 IL--FF NI-x \xE2\x82\xAC\xC3\xA4\n";
    const std::vector<std::vector<std::string>> option_sets = {
        {"-c"},
        {"--invalid=replace"},
        {"--invalid=hex", "--unmappable=hex"},
        {"--invalid=discard", "--restore=NI,IL"},
        {glyphswap_dir, "--unmappable=translit", "--invalid=replace"},
    };
    scratch_dir dir;
    write_file(dir / "mixed.txt", mixed);
    for (const auto& opts : option_sets) {
        std::vector<std::string> args{hkconv};
        args.insert(args.end(), opts.begin(), opts.end());
        // The helper runs the command on the whole file and on the same text in trickles and
        // compares the two; the first option serves as its label.
        const auto expected =
            hktest::expect_whole_as_trickled(args, dir / "mixed.txt", mixed, opts[0]);
        // Two empty outputs would also be equal, so the result must contain something for the
        // comparison to mean anything.
        EXPECT_FALSE(expected.out.empty());
    }
}

TEST(Streaming, LargeInputRunsInBoundedMemory) {
    // The peak memory for 100 MB is that for 1 MB, give or take the noise of
    // the loader and the allocator.
    scratch_dir dir;
    std::string sample = read_file(sample_path);
    std::string expected_one = read_file(expected_path);
    auto make = [&](const fs::path& p, std::size_t megabytes) {
        std::ofstream f(p, std::ios::binary);
        // Whole copies only, rounded down, so that the text does not end inside a character and
        // the output is exactly that many copies of the known result.
        std::size_t copies = megabytes * 1024 * 1024 / sample.size();
        for (std::size_t i = 0; i < copies; ++i) f << sample;
        return copies;
    };
    std::size_t small_copies = make(dir / "small.txt", 1);
    std::size_t large_copies = make(dir / "large.txt", 100);
    auto measure = [&](const fs::path& in, std::size_t copies) {
        hktest::process_options opt;
        opt.stdin_file = in;
        // Output goes to a file, so the test does not have to collect 100 MB itself, and its size
        // can be checked afterwards.
        opt.stdout_file = dir / "out.big5";
        auto r = hktest::run_process({hkconv, "-s"}, opt);
        EXPECT_EQ(r.exit_status, 1) << r.err;  // every copy's euro sign became "?"
        EXPECT_EQ(fs::file_size(dir / "out.big5"), copies * expected_one.size());
        return r.max_rss_kb;
    };
    long small_kb = measure(dir / "small.txt", small_copies);
    long large_kb = measure(dir / "large.txt", large_copies);
    // Allows 1024 kB of difference where the inputs differ by about 99 MB, so keeping even a small
    // share of the input or output in memory exceeds it.
    EXPECT_LT(large_kb, small_kb + 1024) << "1 MB: " << small_kb << " kB, 100 MB: " << large_kb
                                         << " kB";
}

// ---------------------------------------------------------------------------
// Whole buffers per call: what falls at the end of the first read, and
// counts and places over several reads.

constexpr std::size_t first_read = hkcli::in_buffer_size;

// Runs hkconv on a file given as standard input, so that every read but the
// last is full.
hktest::process_result run_on_file(const scratch_dir& dir, std::vector<std::string> args,
                                   const std::string& in) {
    write_file(dir / "in.txt", in);
    args.insert(args.begin(), hkconv);
    hktest::process_options opt;
    opt.stdin_file = dir / "in.txt";
    return hktest::run_process(args, opt);
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // Goes on searching behind the inserted text, so a replacement that contains the searched text
    // is not replaced again. The searched text must not be empty, as an empty one is found
    // everywhere and the loop would not end.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

struct boundary_case {
    const char* name;
    std::vector<std::string> args;
    std::string item;      // placed after a line of ASCII, then "z\n"
    std::string item_out;  // its converted form
    // When set, neither the item's remainder nor the "z" and newline after it are expected in the
    // output.
    bool stops;            // the conversion ends at the item
    int status;
    // %C: column of the item's lost character, %B: its byte offset, %I and
    // %O: the bytes in and out.
    std::string err;
    // Used when the item begins with text that is not lost. It counts characters of the input, so
    // an escape that is restored counts as its six characters and a letter with its mark as two.
    std::size_t lost_at = 0;  // characters of the item before the lost one
};

void PrintTo(const boundary_case& c, std::ostream* os) { *os << c.name; }

class BufferBoundary : public ::testing::TestWithParam<boundary_case> {};

TEST_P(BufferBoundary, ItemStraddlingTheFirstReadConvertsAsAnywhereElse) {
    const boundary_case& c = GetParam();
    scratch_dir dir;
    // The item begins from 6 bytes before the end of the first read to just
    // after it, so that every one of its bytes is cut off once.
    for (std::size_t before = 0; before <= 7; ++before) {
        // 'x' is no hex digit: with escapes restored too, the conversion
        // holds nothing after it.
        const std::size_t filler = first_read - 6 + before;
        std::string in = std::string(filler, 'x') + c.item + "z\n";
        std::string out = std::string(filler, 'x') + c.item_out + (c.stops ? "" : "z\n");
        std::string err = c.err;
        // Columns start at 1 and the filler has one-byte characters, so the item begins at column
        // filler + 1. For a row with lost_at 2, the place moves two characters further on.
        err = replace_all(err, "%C", std::to_string(filler + 1 + c.lost_at));
        // Byte offsets start at 0. Adding lost_at treats the characters before the loss as one
        // byte each; the rows that use %B leave it at 0.
        err = replace_all(err, "%B", std::to_string(filler + c.lost_at));
        err = replace_all(err, "%I", std::to_string(in.size()));
        err = replace_all(err, "%O", std::to_string(out.size()));
        auto r = run_on_file(dir, c.args, in);
        EXPECT_TRUE(r.out == out) << "item at " << filler << ": " << r.out.size() << " bytes out, "
                                  << out.size() << " expected";
        EXPECT_EQ(r.exit_status, c.status) << "item at " << filler;
        EXPECT_EQ(r.err, err) << "item at " << filler;
    }
}

// Message templates: the column depends on the filler's length, so the test puts in the number for
// %C on each round.
const std::string omitted_one =
    "hkconv: (standard input): omitted 1 character without a BIG5-HKSCS2008 form (first at 1:%C)\n";
const std::string replaced_one =
    "hkconv: (standard input): replaced 1 character without a BIG5-HKSCS2008 form (first at 1:%C)\n";

// Rows with lost_at: a letter and its mark are 2 characters in the input although they give one
// Big5 code, NI--3F is 6 although it gives a single "?", and the unfinished NI- is 3. A question
// mark that comes from the text or from an escape must not be counted as a replacement, so rows
// place one beside a real loss.
INSTANTIATE_TEST_SUITE_P(
    Cli, BufferBoundary,
    ::testing::Values(
        boundary_case{"replaced", {"-v"}, "\xE2\x82\xAC", "?", false, 1,
                      replaced_one + "hkconv: %I bytes in, %O bytes out, 1 character replaced\n"},
        boundary_case{"omitted", {"-c"}, "\xE2\x82\xAC", "", false, 1, omitted_one},
        boundary_case{"four_bytes_omitted", {"-c"}, "\xF0\x9F\x98\x80", "", false, 1, omitted_one},
        boundary_case{"omitted_beside_question_marks", {"-c", "-v"}, "?\xC3\xA4?", "??", false, 1,
                      omitted_one + "hkconv: %I bytes in, %O bytes out, 1 character omitted\n", 1},
        boundary_case{"escaped", {"--unmappable=hex", "-v"}, "\xC3\xA4", "NI--C3NI--A4", false, 0,
                      "hkconv: %I bytes in, %O bytes out, 1 character escaped\n"},
        boundary_case{"transliterated", {glyphswap_dir, "--unmappable=translit", "-v"},
                      "\xE2\x82\xAC", "EUR", false, 0,
                      "hkconv: %I bytes in, %O bytes out, 1 character transliterated\n"},
        boundary_case{"composed_letter", {}, "\xC3\x8A\xCC\x84", "\x88\x62", false, 0, ""},
        boundary_case{"held_letter_alone", {}, "\xC3\xAA", "\x88\xA7", false, 0, ""},
        // The mark joins the letter before it, so the euro sign is the first
        // character without a form, wherever the read ends.
        boundary_case{"composed_letter_then_omitted", {"-c"}, "\xC3\x8A\xCC\x84\xE2\x82\xAC",
                      "\x88\x62", false, 1, omitted_one, 2},
        boundary_case{"escape_restored", {"--restore=NI"}, "NI--41", "A", false, 0, ""},
        // A restored '?' is not a replaced character.
        boundary_case{"question_mark_restored", {"--restore=NI", "-v"}, "NI--3F\xE2\x82\xAC", "??",
                      false, 1,
                      replaced_one + "hkconv: %I bytes in, %O bytes out, 1 character replaced\n", 6},
        boundary_case{"question_mark_restored_and_omitted", {"--restore=NI", "-c"},
                      "NI--3f\xE2\x82\xAC", "?", false, 1, omitted_one, 6},
        boundary_case{"escape_broken", {"--restore=NI", "-v"}, "NI-\xE2\x82\xAC", "NI-?", false, 1,
                      replaced_one + "hkconv: %I bytes in, %O bytes out, 1 character replaced\n", 3},
        boundary_case{"invalid_stops", {}, "\xE4\xB8\x41", "", true, 1,
                      "hkconv: (standard input):1:%C: cannot convert: invalid bytes E4 B8 at "
                      "byte %B\n"},
        boundary_case{"invalid_replaced", {"--invalid=replace", "-v"}, "\xC3\x41", "?A", false, 0,
                      "hkconv: %I bytes in, %O bytes out, 0 characters replaced, 1 invalid "
                      "sequence replaced\n"},
        boundary_case{"invalid_omitted", {"-c"}, "\xFF", "", false, 1,
                      "hkconv: (standard input): omitted 1 invalid sequence (first at 1:%C)\n"},
        boundary_case{"invalid_ended_by_a_letter", {}, "\xF0\x9F\x98", "", true, 1,
                      "hkconv: (standard input):1:%C: cannot convert: invalid bytes F0 9F 98 at "
                      "byte %B\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// A text of several reads built from pieces whose conversions are known:
// lines of Chinese and ASCII, with characters without a form, the input's
// own '?' and a composed letter mixed in.
struct piece {
    std::string utf8;
    std::string big5;  // with the characters without a form replaced
    bool unmappable;
    // Code points, as columns count them. A composed letter is 2 here though its Big5 form is a
    // single code.
    std::size_t characters;
};

// These objects are also recognised by address in the text builders, so they must be used by
// reference or pointer; a copy would no longer count as a euro sign or umlaut.
const piece euro{"\xE2\x82\xAC", "?", true, 1};
const piece umlaut{"\xC3\xA4", "?", true, 1};
const piece question{"?", "?", false, 1};
const piece composed{"\xC3\x8A\xCC\x84", "\x88\x62", false, 2};

// What --unmappable=hex writes for a character: an escape per byte.
std::string hex_escapes(const std::string& utf8) {
    std::string hex;
    for (unsigned char b : utf8) {
        // An escape is six characters, so with the terminating zero it needs seven of the eight
        // bytes. C3 A4 gives NI--C3NI--A4.
        char buf[8];
        std::snprintf(buf, sizeof buf, "NI--%02X", b);
        hex += buf;
    }
    return hex;
}

struct built_text {
    // One input and the output expected for each treatment of characters without a form, built
    // side by side so that they agree piece by piece.
    std::string in, replaced, discarded, escaped;
    std::size_t unmappable = 0, converted = 0;
    std::size_t euros = 0, umlauts = 0;
    // Places of the first euro sign and the first umlaut, as the command prints them.
    std::string first_euro, first_umlaut;  // line:column
    bool euro_first = false;
};

built_text build_text(std::size_t pieces) {
    // The newline counts as a character that converts: two Chinese characters, a space, three
    // letters and the newline make 7.
    const piece line{"\xE4\xB8\xAD\xE6\x96\x87 abc\n", "\xA4\xA4\xA4\xE5 abc\n", false, 7};
    const piece words{"\xE5\xAD\x97 de ", "\xA6\x72 de ", false, 5};
    built_text t;
    std::size_t line_no = 1, column = 1;
    for (std::size_t i = 0; i < pieces; ++i) {
        // The first condition that holds wins. All branches are named objects of type const piece,
        // so the reference binds to the chosen object itself; a temporary among them would force a
        // copy and break the address comparisons below. The first umlaut is piece 7 and the first
        // euro sign piece 41, so the umlaut comes first in this text.
        const piece& p = i % 97 == 41 ? euro
                         : i % 89 == 7 ? umlaut
                         : i % 53 == 3 ? question
                         : i % 61 == 9 ? composed
                         : i % 3 == 0  ? words
                                       : line;
        // Taken before the piece moves line and column on, so it is where the piece starts. Up to
        // piece 7 the text has four complete lines and then five characters, which puts the first
        // umlaut at 5:6.
        std::string place = std::to_string(line_no) + ":" + std::to_string(column);
        t.in += p.utf8;
        t.replaced += p.big5;
        if (p.unmappable) {
            ++t.unmappable;
            t.escaped += hex_escapes(p.utf8);
            // Tests the address first, so only euro signs raise the counter; the old value 0 marks
            // the first one, whose place is kept. If no umlaut has been seen by then, the euro
            // sign leads the reports.
            if (&p == &euro && t.euros++ == 0) {
                t.first_euro = place;
                t.euro_first = t.umlauts == 0;
            }
            if (&p == &umlaut && t.umlauts++ == 0) t.first_umlaut = place;
        } else {
            t.discarded += p.big5;
            t.escaped += p.big5;
            t.converted += p.characters;
        }
        // A newline belongs to the line it ends, so the count moves on only after the piece.
        if (p.utf8.back() == '\n') {
            ++line_no;
            column = 1;
        } else {
            column += p.characters;
        }
    }
    return t;
}

TEST(WholeBuffers, CountsEveryReplacedCharacterOverManyReads) {
    const built_text t = build_text(60000);
    // Guards the test's purpose: if the buffer grew or the pieces changed, the text might no
    // longer span several reads or lose enough characters, and the totals would prove little.
    ASSERT_GT(t.in.size(), 4 * first_read);
    ASSERT_GT(t.unmappable, 500u);
    const std::string first = t.euro_first ? t.first_euro : t.first_umlaut;
    const std::string counts = std::to_string(t.in.size()) + " bytes in, ";
    struct mode {
        std::vector<std::string> args;
        // A reference into t, which lives until the end of the test, so the long texts are not
        // copied for each mode.
        const std::string& out;
        int status;
        std::string err;
    };
    const std::string n = std::to_string(t.unmappable);
    const std::string replaced_warning = "hkconv: (standard input): replaced " + n +
                                         " characters without a BIG5-HKSCS2008 form (first at " +
                                         first + ")\n";
    const mode modes[] = {
        {{"-v"}, t.replaced, 1,
         replaced_warning + "hkconv: " + counts + std::to_string(t.replaced.size()) + " bytes out, " +
             n + " characters replaced\n"},
        {{"-v", "-c"}, t.discarded, 1,
         "hkconv: (standard input): omitted " + n +
             " characters without a BIG5-HKSCS2008 form (first at " + first + ")\nhkconv: " + counts +
             std::to_string(t.discarded.size()) + " bytes out, " + n + " characters omitted\n"},
        // Silent: the same text and status, though nothing asks where.
        {{"-s"}, t.replaced, 1, ""},
        {{"-s", "-c"}, t.discarded, 1, ""},
        {{"-v", "--unmappable=hex"}, t.escaped, 0,
         "hkconv: " + counts + std::to_string(t.escaped.size()) + " bytes out, " + n +
             " characters escaped\n"},
        // Restoring escapes counts a character per call where something was
        // replaced; there are no escapes in the text.
        {{"-v", "--restore=NI,IL"}, t.replaced, 1,
         replaced_warning + "hkconv: " + counts + std::to_string(t.replaced.size()) + " bytes out, " +
             n + " characters replaced\n"},
    };
    scratch_dir dir;
    for (const mode& m : modes) {
        // From a file each read but the last fills the buffer. The second run below takes the same
        // text through a pipe, where reads end at other places, and both must agree in output and
        // messages.
        auto r = run_on_file(dir, m.args, t.in);
        EXPECT_TRUE(r.out == m.out) << "with " << m.args.back();
        EXPECT_EQ(r.exit_status, m.status) << "with " << m.args.back();
        EXPECT_EQ(r.err, m.err);
        // Reads of other sizes through a pipe give the same.
        auto piped = run(m.args, t.in);
        EXPECT_TRUE(piped.out == r.out) << "through a pipe with " << m.args.back();
        EXPECT_EQ(piped.err, r.err);
    }
}

TEST(WholeBuffers, CheckCountsAndPlacesOverManyReads) {
    const built_text t = build_text(60000);
    const std::string euro_line = "  U+20AC '\xE2\x82\xAC' has no BIG5-HKSCS2008 form: " +
                                  std::to_string(t.euros) + " times, first at " + t.first_euro +
                                  "\n";
    const std::string umlaut_line = "  U+00E4 '\xC3\xA4' has no BIG5-HKSCS2008 form: " +
                                    std::to_string(t.umlauts) + " times, first at " +
                                    t.first_umlaut + "\n";
    scratch_dir dir;
    auto r = run_on_file(dir, {"--check"}, t.in);
    EXPECT_EQ(r.exit_status, 1);
    // Losses are listed in the order of their first appearance, which is why the two lines are put
    // together according to euro_first.
    EXPECT_EQ(r.out, "(standard input): " + std::to_string(t.converted) +
                         " characters convert to BIG5-HKSCS2008, " + std::to_string(t.unmappable) +
                         " characters without a BIG5-HKSCS2008 form\n" +
                         (t.euro_first ? euro_line + umlaut_line : umlaut_line + euro_line));
}

TEST(WholeBuffers, ALetterHeldAtACutInsideALongLineJoinsItsMarkAndIsNotALoss) {
    // A first read of CJK text with no byte to cut after ends between a
    // letter that may join a mark and its mark; a character without a form
    // later in the line makes the second stretch be read again.
    const std::string cjk = "\xE4\xB8\xAD";
    std::string in = "x";
    for (std::size_t i = 0; i < (first_read - 4 - 1) / 3; ++i) in += cjk;
    // The padding must end exactly four bytes before the end of the read, the length of the letter
    // and its mark. The division above leaves no remainder only for suitable buffer sizes, so a
    // change of the size can fail here, and the padding then has to be adapted.
    ASSERT_EQ(in.size(), first_read - 4);
    in += "\xC3\x8A\xCC\x84";  // E with circumflex, macron: one Big5 character
    for (int i = 0; i < 10; ++i) in += cjk;
    in += "\xE2\x82\xAC\n";
    // In order: 1 because columns start there, 1 for the x, the Chinese characters before the
    // letter, 2 for the letter and its mark, and 10 for the characters after them. The sum is the
    // column of the euro sign.
    const std::size_t column = 1 + 1 + (first_read - 5) / 3 + 2 + 10;
    scratch_dir dir;
    auto r = run_on_file(dir, {"-v"}, in);
    EXPECT_EQ(r.exit_status, 1);
    // Shows letter and mark joined, with the next character right behind. Written separately they
    // would give 88 66 and a replaced mark, and the count of 1 below would be wrong too.
    EXPECT_NE(r.out.find("\x88\x62\xA4\xA4"), std::string::npos);
    EXPECT_EQ(r.err, "hkconv: (standard input): replaced 1 character without a BIG5-HKSCS2008 form "
                     "(first at 1:" + std::to_string(column) + ")\nhkconv: " +
                         std::to_string(in.size()) + " bytes in, " + std::to_string(r.out.size()) +
                         " bytes out, 1 character replaced\n");
}

TEST(WholeBuffers, SeveralLossesInALineAreEachFoundWhereverTheLineIsCut) {
    // Two lines with several characters without a form beside composed
    // letters, after padding of every length up to a few dozen bytes (with
    // no byte to cut after, or with one after every byte), so that the
    // places where a lossy stretch is cut to find its losses fall before,
    // inside and after each composed letter.
    const piece composed_caron{"\xC3\xAA\xCC\x8C", "\x88\xA5", false, 2};
    const piece han{"\xE4\xB8\xAD", "\xA4\xA4", false, 1};
    const piece space{" ", " ", false, 1};
    const piece newline{"\n", "\n", false, 1};
    // Pointers, so that the loop can tell the pieces apart by address. The two lines hold five
    // euro signs and three umlauts, eight losses, and a "?" of the text that is none.
    const std::vector<const piece*> lines = {
        &euro,  &composed, &umlaut, &space, &han,  &euro,     &composed_caron, &space,
        &space, &composed, &euro,   &umlaut, &euro, &composed, &newline,        &umlaut,
        &space, &question, &euro,   &newline};
    for (const piece& pad : {piece{"x", "x", false, 1}, piece{" ", " ", false, 1}}) {
        // Each length is run in three modes for both paddings, 240 runs of the command, so the
        // texts are kept short.
        for (std::size_t n = 0; n < 40; ++n) {
            std::string in, discarded, escaped, first_euro, first_umlaut;
            std::size_t euros = 0, umlauts = 0, converted = 0, line_no = 1, column = 1;
            std::vector<const piece*> text(n, &pad);
            text.insert(text.end(), lines.begin(), lines.end());
            for (const piece* p : text) {
                // Noted before the piece is counted. After n padding characters the first euro
                // sign is at 1:n+1 and the first umlaut at 1:n+4, behind the euro sign and a
                // composed letter of two characters.
                const std::string place = std::to_string(line_no) + ":" + std::to_string(column);
                in += p->utf8;
                if (p->unmappable) {
                    escaped += hex_escapes(p->utf8);
                    if (p == &euro && euros++ == 0) first_euro = place;
                    if (p == &umlaut && umlauts++ == 0) first_umlaut = place;
                } else {
                    discarded += p->big5;
                    escaped += p->big5;
                    converted += p->characters;
                }
                column = p == &newline ? 1 : column + p->characters;
                if (p == &newline) ++line_no;
            }
            const std::string lost = std::to_string(euros + umlauts);
            const std::string bytes_in = "hkconv: " + std::to_string(in.size()) + " bytes in, ";
            const std::string with = "with " + std::to_string(n) + " of '" + pad.utf8 + "'";

            auto check = run({"--check"}, in);
            EXPECT_EQ(check.exit_status, 1) << with;
            // The euro line comes first in the report because a euro sign is the first loss after
            // the padding; the place in the -c message below is taken from it for the same reason.
            EXPECT_EQ(check.out, "(standard input): " + std::to_string(converted) +
                                     " characters convert to BIG5-HKSCS2008, " + lost +
                                     " characters without a BIG5-HKSCS2008 form\n"
                                     "  U+20AC '\xE2\x82\xAC' has no BIG5-HKSCS2008 form: " +
                                     std::to_string(euros) + " times, first at " + first_euro +
                                     "\n  U+00E4 '\xC3\xA4' has no BIG5-HKSCS2008 form: " +
                                     std::to_string(umlauts) + " times, first at " +
                                     first_umlaut + "\n")
                << with;

            auto omitted = run({"-c", "-v"}, in);
            EXPECT_EQ(omitted.exit_status, 1) << with;
            EXPECT_TRUE(omitted.out == discarded) << with;
            EXPECT_EQ(omitted.err, "hkconv: (standard input): omitted " + lost +
                                       " characters without a BIG5-HKSCS2008 form (first at " +
                                       first_euro + ")\n" + bytes_in +
                                       std::to_string(discarded.size()) + " bytes out, " + lost +
                                       " characters omitted\n")
                << with;

            auto hex = run({"--unmappable=hex", "-v"}, in);
            // Escaping keeps the information, so the status is 0 and the only message is the
            // summary that -v asks for.
            EXPECT_EQ(hex.exit_status, 0) << with;
            EXPECT_TRUE(hex.out == escaped) << with;
            EXPECT_EQ(hex.err, bytes_in + std::to_string(escaped.size()) + " bytes out, " + lost +
                                   " characters escaped\n")
                << with;
        }
    }
}

// Transliterating, a character the library has no spelling for comes out
// as "?" and is counted as replaced; the call that writes it may first write
// a letter held before it (at the end of a read, or of a stretch without a
// byte to cut after), which must not make it look transliterated.
struct translit_item {
    const char* name;
    std::string utf8;
    std::string big5;
    std::size_t lost;  // characters without a form: transliterated or replaced
};

// Gives "1 character transliterated" or "2 characters transliterated". With an empty verb the
// phrase ends in a space, to which callers add the rest of their sentence.
std::string characters_phrase(std::size_t n, const std::string& verb) {
    return std::to_string(n) + (n == 1 ? " character " : " characters ") + verb;
}

TEST(WholeBuffers, TransliteratedAndReplacedAreCountedAsWrittenBesideHeldLetters) {
    const std::string e = "\xC3\xAA", E = "\xC3\x8A", euro_sign = "\xE2\x82\xAC", ext = "\xF0\xA0\x80\x80";
    // Each row puts losses next to a letter that the conversion has to hold until it knows whether
    // a mark follows. In the third row two characters have no form: one becomes "?" and the other
    // EUR, so one is counted as replaced and one as transliterated, while both letters are written
    // as themselves.
    const translit_item items[] = {
        {"held_letter_then_no_spelling", e + ext, "\x88\xA7?", 1},
        {"held_letter_then_spelled", e + euro_sign, "\x88\xA7" "EUR", 1},
        {"both_after_held_letters", E + ext + e + euro_sign, "\x88\x66?\x88\xA7" "EUR", 2},
        {"composed_letter_then_no_spelling", e + "\xCC\x84" + ext, "\x88\xA3?", 1},
        {"no_spelling_then_held_letter", ext + e, "?\x88\xA7", 1},
        {"two_without_spelling_after_a_letter", e + ext + ext, "\x88\xA7??", 2},
    };
    scratch_dir dir;
    for (const translit_item& item : items) {
        // ' ' may be cut after, 'x' not: a read of it ends a stretch that
        // the conversion may hold a letter at.
        for (const char pad : {' ', 'x'}) {
            for (std::size_t before = 0; before <= 7; ++before) {
                const std::string filler(first_read - 6 + before, pad);
                const std::string in = filler + item.utf8 + "z\n";
                const std::string with = std::string(item.name) + " after " +
                                         std::to_string(filler.size()) + " of '" + pad + "'";
                auto r = run_on_file(dir, {glyphswap_dir, "--unmappable=translit", "-v"}, in);
                EXPECT_TRUE(r.out == filler + item.big5 + "z\n") << with;
                // Every "?" in the output is a replaced character, since neither the filler nor
                // the items contain one; the remaining lost characters were spelled.
                const std::size_t replaced =
                    static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '?'));
                std::string summary = "hkconv: " + std::to_string(in.size()) + " bytes in, " +
                                      std::to_string(r.out.size()) + " bytes out, " +
                                      characters_phrase(item.lost - replaced, "transliterated");
                if (replaced > 0) summary += ", " + characters_phrase(replaced, "replaced");
                // Only the summary line is compared. With a replaced character a warning stands
                // before it, whose place other tests check.
                EXPECT_TRUE(r.err.ends_with(summary + "\n")) << with << ": " << r.err;
                EXPECT_EQ(r.exit_status, replaced > 0 ? 1 : 0) << with;
            }
        }
    }
}

// Transliterating, each character without a form comes out as its own
// spelling, or as "?" where the library has none, wherever it stands among
// the reads and the pieces the command converts: the first replaced one is
// placed, a mark after a letter is spelled too (or joins it), and text that
// only looks like an escape, or holds a "?", stays text.
struct spelled_piece {
    std::string utf8, big5;
    // kept means the character has a form, spelled that the library has a text for it, which may
    // be empty, and replaced that it becomes "?".
    enum { kept, spelled, replaced } fate;
};

TEST(WholeBuffers, EachCharacterWithoutAFormComesOutAsItsSpelling) {
    // The order matters: the loop below draws by index, with the first five as text that converts
    // and the last five as characters without a form. A new piece has to go into the right half
    // and the numbers there be changed.
    const spelled_piece pieces[] = {
        {"a", "a", spelled_piece::kept},
        {"\xE4\xB8\xAD", "\xA4\xA4", spelled_piece::kept},
        {"\n", "\n", spelled_piece::kept},
        {"NI--C3?", "NI--C3?", spelled_piece::kept},
        {"\xC3\x8A\xCC\x84", "\x88\x62", spelled_piece::kept},
        {"\xC3\x9F", "ss", spelled_piece::spelled},
        {"\xE2\x82\xAC", "EUR", spelled_piece::spelled},
        {"\xC2\xBD", "1/2", spelled_piece::spelled},
        {"\xCC\x81", "", spelled_piece::spelled},
        {"\xF0\xAA\x9C\x80", "?", spelled_piece::replaced},
    };
    // Sparse losses, dense ones, and a replaced one only after many spelled,
    // with text that looks like an escape and without.
    struct mix {
        const char* name;
        std::size_t bytes;
        // Share of draws, out of 16, that pick a character without a form: 1 gives sparse losses,
        // 12 dense ones.
        unsigned lossy_in_16;
        std::size_t replaced_from;  // no "?" before this many bytes
        bool looks_escaped;
        bool composes;  // where the output cannot tell, the stretch is read again: slower
    };
    const mix mixes[] = {{"short", 40, 8, 0, true, true},
                         {"sparse", 3 * first_read, 1, 0, true, false},
                         {"sparse_composing", first_read, 1, 0, true, true},
                         {"dense", 3 * first_read, 12, 0, true, false},
                         {"dense_plain", 3 * first_read, 12, 0, false, false},
                         {"replaced_late", 3 * first_read, 4, 2 * first_read + 5, true, false},
                         {"replaced_late_plain", 3 * first_read, 4, 2 * first_read + 5, false, false}};
    scratch_dir dir;
    // A fixed start gives the same texts in every run. The generator goes on from one mix to the
    // next, so changing a mix also changes the texts of those after it.
    std::uint32_t seed = 7;
    // A linear congruential generator in 32-bit unsigned arithmetic, where overflow simply wraps.
    // The shift drops the low bits, which repeat after short periods and would show in the
    // remainders taken below.
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    for (const mix& m : mixes) {
        std::string in, out;
        std::size_t spelled = 0, replaced = 0, line = 1, column = 1;
        std::string first_replaced;
        while (in.size() < m.bytes) {
            const bool lossy = next() % 16 < m.lossy_in_16;
            const std::size_t kind = lossy ? 5 + next() % 5 : next() % 5;
            const spelled_piece& p = pieces[kind];
            // A rejected draw adds nothing and the loop draws again. For the late mixes this keeps
            // the first "?" beyond the second read, after many characters have been spelled.
            if (p.fate == spelled_piece::replaced && in.size() < m.replaced_from) continue;
            if (p.utf8.starts_with("NI--") && !m.looks_escaped) continue;
            if (p.utf8.ends_with("\xCC\x84") && !m.composes) continue;
            // The place is taken before the column moves over this piece, and only for the first
            // replaced character.
            if (p.fate == spelled_piece::replaced && replaced++ == 0)
                first_replaced = std::to_string(line) + ":" + std::to_string(column);
            if (p.fate == spelled_piece::spelled) ++spelled;
            in += p.utf8;
            out += p.big5;
            // Counts code points by skipping UTF-8 continuation bytes, which have the form
            // 10xxxxxx: E2 82 AC adds 1.
            for (unsigned char b : p.utf8) column += (b & 0xC0) != 0x80;
            if (p.utf8 == "\n") ++line, column = 1;
        }
        auto r = run_on_file(dir, {glyphswap_dir, "--unmappable=translit", "-v"}, in);
        EXPECT_TRUE(r.out == out) << m.name;
        std::string err;
        if (replaced > 0)
            err = "hkconv: (standard input): replaced " + characters_phrase(replaced, "") +
                  "without a BIG5-HKSCS2008 form (first at " + first_replaced + ")\n";
        err += "hkconv: " + std::to_string(in.size()) + " bytes in, " + std::to_string(out.size()) +
               " bytes out, " + characters_phrase(spelled, "transliterated");
        // The summary mentions replaced characters only if there are any, whereas the
        // transliterated ones are named in each of these runs.
        if (replaced > 0) err += ", " + characters_phrase(replaced, "replaced");
        EXPECT_EQ(r.err, err + "\n") << m.name;
        EXPECT_EQ(r.exit_status, replaced > 0 ? 1 : 0) << m.name;
    }
}

// A spelling may be longer than the escapes of the character it stands for
// (this library spells every character as eleven double-byte codes): the
// text after it moves on, over reads and pieces.
TEST(WholeBuffers, SpellingsLongerThanTheCharactersEscapesComeOutWhole) {
    const std::string longest = "--module-dir=" + build_dir + "/test-modules/longest";
    std::string spelling;
    // Eleven codes of two bytes make 22 bytes. The escapes of the two characters used take 12 and
    // 18 bytes, so each spelling needs more room than they would.
    for (int i = 0; i < 11; ++i) spelling += "\xA4\xA4";
    scratch_dir dir;
    // One line is the simple case. With 30000 lines, 51 bytes of output for every 8 of input, the
    // growth has to be handled again and again over the reads and pieces.
    for (const std::size_t lines : {std::size_t{1}, std::size_t{30000}}) {
        std::string in, out;
        for (std::size_t i = 0; i < lines; ++i) {
            in += "\xC3\xA4\xE2\x82\xAC" "ab\n";
            out += spelling + spelling + "ab\n";
        }
        auto r = run_on_file(dir, {longest, "--unmappable=translit", "-v"}, in);
        EXPECT_TRUE(r.out == out) << lines << " lines: " << r.out.size() << " bytes, not " << out.size();
        EXPECT_EQ(r.err, "hkconv: " + std::to_string(in.size()) + " bytes in, " +
                             std::to_string(out.size()) + " bytes out, " +
                             characters_phrase(2 * lines, "transliterated") + "\n");
        EXPECT_EQ(r.exit_status, 0);
    }
}

// Text read before invalid input comes out before the conversion stops,
// a letter that waited for a mark too, whatever is done with characters
// that have no form and wherever the reads end.
TEST(WholeBuffers, StoppingAtInvalidInputWritesTheLetterHeldBeforeIt) {
    const std::string e = "\xC3\xAA", E = "\xC3\x8A", macron = "\xCC\x84";
    struct item {
        const char* name;
        // The converted text ends with the held letter; the invalid bytes and what follows them do
        // not appear.
        std::string utf8, big5;
    };
    const item items[] = {
        {"letter_then_invalid", E + "\xFF", "\x88\x66"},
        {"composed_then_letter_then_invalid", e + macron + E + "\xFF", "\x88\xA3\x88\x66"},
        {"composed_then_letter_then_overlong", e + macron + E + "\xC0\x80", "\x88\xA3\x88\x66"},
    };
    // In the last mode the later option wins for invalid input: -c alone would omit it, while
    // --invalid=stop makes the conversion stop and leaves only the omission of characters without
    // a form.
    const std::vector<std::string> modes[] = {{}, {"-s"}, {"-v"}, {"--unmappable=hex"}, {"-c", "--invalid=stop"}};
    scratch_dir dir;
    for (const item& it : items) {
        for (const auto& mode : modes) {
            // At the start of the text, and 7, 4 and 1 bytes before the end of the first read, so
            // the letter, a pair before it or the invalid bytes fall on the boundary.
            for (std::size_t before : {std::size_t{0}, first_read - 7, first_read - 4, first_read - 1}) {
                const std::string filler(before, 'x');
                auto r = run_on_file(dir, mode, filler + it.utf8 + "z\n");
                std::string with = std::string(it.name) + " after " + std::to_string(before) + " bytes,";
                for (const std::string& option : mode) with += " " + option;
                EXPECT_TRUE(r.out == filler + it.big5) << with;
                // Also expected with -s, which silences the warnings about losses but not the
                // error that ends the conversion.
                EXPECT_NE(r.err.find("cannot convert: invalid bytes"), std::string::npos) << with << r.err;
                EXPECT_EQ(r.exit_status, 1) << with;
            }
        }
    }
}

// Text without a byte below 0x40 (nothing but Ê̄ê̌ pairs) has no clean cut:
// a full read is cut after its last whole character, and what a conversion
// may hold there is read again where a replay starts. A letter alone, before
// another, or before an invalid sequence, at every place around that cut,
// converts, and is counted and placed, as anywhere else.
TEST(WholeBuffers, TextWithoutCleanBytesConvertsAcrossReads) {
    const std::string e = "\xC3\xAA", E = "\xC3\x8A", macron = "\xCC\x84", caron = "\xCC\x8C";
    // Each pair of letters with their marks takes 8 bytes of UTF-8 and 4 bytes of Big5. None of
    // these bytes is below 0x40.
    const std::string pair_utf8 = E + macron + e + caron, pair_big5 = "\x88\x62\x88\xA5";
    struct item {
        const char* name;
        std::string utf8, big5;
        const char* lost;  // what -c says it omitted, when it omits it
    };
    const item items[] = {
        {"letter_alone", E, "\x88\x66", nullptr},
        {"letter_before_a_letter", e + E, "\x88\xA7\x88\x66", nullptr},
        {"invalid", E + "\xFF", "\x88\x66", "1 invalid sequence"},
        // With escapes restored, an escape holds no clean byte either.
        {"escape", e + "NI--88", "\x88\xA7\x88", nullptr},
    };
    scratch_dir dir;
    for (const item& it : items) {
        // The item from 12 bytes before the end of the first read to past it.
        for (std::size_t shift = 0; shift < 16; shift += 2) {
            std::string in, out;
            while (in.size() + 12 < first_read - shift) {
                in += pair_utf8;
                out += pair_big5;
            }
            // The pairs leave the length a multiple of 8, so the two sides differ only when the
            // shift leaves 2 bytes over. A single letter of two bytes then moves the item to the
            // other alignment; what follows it is not a mark, so it is written on its own.
            if (in.size() % 4 != shift % 4) {
                in += e;
                out += "\x88\xA7";
            }
            // Every four bytes so far are two characters, a remaining two bytes are one more, and
            // columns start at 1. With 10 bytes before the item the column is 2 * 2 + 1 + 1 = 6.
            const std::size_t column = (in.size() / 4) * 2 + (in.size() % 4 != 0) + 1;
            in += it.utf8;
            out += it.big5;
            // Adds 8 bytes first_read / 4 times, twice the length of a read, so that later reads
            // also have to be cut without a suitable byte.
            for (std::size_t k = 0; k < first_read / 4; ++k) {
                in += pair_utf8;
                out += pair_big5;
            }
            const std::string with = std::string(it.name) + " at byte " + std::to_string(in.size());
            auto r = run_on_file(dir, {"-c", "--restore=NI"}, in + "z\n");
            EXPECT_TRUE(r.out == out + "z\n") << with << ": " << r.out.size() << " bytes out, "
                                              << out.size() + 2 << " expected";
            // The invalid byte stands after the letter of its item, hence one column further than
            // the item's start. The other items lose nothing, and nothing may be reported for
            // them.
            const std::string told =
                it.lost == nullptr ? ""
                                   : "hkconv: (standard input): omitted " + std::string(it.lost) +
                                         " (first at 1:" + std::to_string(column + 1) + ")\n";
            EXPECT_EQ(r.err, told) << with;
        }
    }
}

// A stretch between two cuts without clean bytes begins with the mark that
// joins the letter held at the first cut: its replays start from that
// letter even though the cut at its end was found before it was converted,
// so a character without a form there costs nothing else.
TEST(WholeBuffers, LossesBetweenCutsWithoutCleanBytesKeepTheHeldLetter) {
    const std::string e = "\xC3\xAA", E = "\xC3\x8A", macron = "\xCC\x84", caron = "\xCC\x8C";
    const std::string pair_utf8 = E + macron + e + caron, pair_big5 = "\x88\x62\x88\xA5";
    const std::string grin = "\xF0\x9F\x98\x80";
    struct mode {
        const char* option;
        std::string grin_out;
        // Escaping loses nothing, so that mode has no message at all and the error output must be
        // empty.
        const char* told;  // what it says of the character, or nullptr
    };
    const mode modes[] = {
        {"-c", "", "omitted"},
        {"--unmappable=discard", "", "omitted"},
        {"--unmappable=replace", "?", "replaced"},
        {"--unmappable=hex", "NI--F0NI--9FNI--98NI--80", nullptr},
    };
    // Letters before or after the character without a form: e, or g for it.
    const char* const items[] = {"eg", "eeg", "ge", "ege"};
    scratch_dir dir;
    for (const mode& m : modes)
        for (const char* item : items)
            for (std::size_t before = first_read - 16; before <= first_read + 4; before += 2) {
                std::string in, out;
                std::size_t characters = 0;  // as columns count them: code points
                // Fills up to the wanted length with ever smaller units: whole pairs of 8 bytes,
                // then one letter with its mark of 4, then a letter of 2. The item can so begin at
                // each even distance from the end of the read.
                while (in.size() + 8 <= before) {
                    in += pair_utf8;
                    out += pair_big5;
                    characters += 4;
                }
                if (in.size() + 4 <= before) {
                    in += E + macron;
                    out += "\x88\x62";
                    characters += 2;
                }
                if (in.size() < before) {
                    in += e;
                    out += "\x88\xA7";
                    ++characters;
                }
                std::size_t column = 0;
                for (const char* c = item; *c != '\0'; ++c) {
                    ++characters;
                    // The counter has just been raised for this character, so it already is the
                    // column counted from 1.
                    if (*c == 'g') column = characters;
                    in += *c == 'g' ? grin : e;
                    // A letter of the item is written alone: what follows it is another letter,
                    // the character without a form, or the E that begins the next pair, but not a
                    // mark.
                    out += *c == 'g' ? m.grin_out : std::string("\x88\xA7");
                }
                // Two more reads' worth of pairs, so the loss lies in the middle of the text and
                // replays after it have something to get wrong.
                for (std::size_t k = 0; k < first_read / 4; ++k) {
                    in += pair_utf8;
                    out += pair_big5;
                }
                const std::string with = std::string(m.option) + ", " + item + " after " +
                                         std::to_string(before) + " bytes";
                auto r = run_on_file(dir, {m.option}, in);
                EXPECT_TRUE(r.out == out) << with << ": " << r.out.size() << " bytes out, "
                                          << out.size() << " expected";
                const std::string told =
                    m.told == nullptr ? ""
                                      : "hkconv: (standard input): " + std::string(m.told) +
                                            " 1 character without a BIG5-HKSCS2008 form (first at 1:" +
                                            std::to_string(column) + ")\n";
                EXPECT_EQ(r.err, told) << with;
            }
}

// Writing escapes or spellings, the main conversion writes "?" for each
// character without a form and the command writes the form in its place,
// reading the output beside the input: a "?" of the text beside one, one at
// a read's or a piece's end, one held letter before it or a mark after it,
// and pairs around it keep their places and counts wherever the reads and
// pieces end, with or without clean bytes before.
TEST(WholeBuffers, MarkedLossesKeepTheirPlacesBesideQuestionMarksAndPairs) {
    const std::string e = "\xC3\xAA", E = "\xC3\x8A", macron = "\xCC\x84", caron = "\xCC\x8C";
    const std::string o = "\xC5\x91", grin = "\xF0\x9F\x98\x80";
    const std::string o_escaped = "NI--C5NI--91", grin_escaped = "NI--F0NI--9FNI--98NI--80",
                      macron_escaped = "NI--CCNI--84";
    struct item {
        const char* name;
        std::string utf8, hex, translit;
        std::size_t lost, replaced;  // replaced: of the lost, transliterating
        // Leads to the reported column. In the row with a second mark after a pair, the letter and
        // two marks come before the character that becomes "?", so it is 3.
        std::size_t first_replaced;  // its code points before it in the item
    };
    // In the row mark_after, the mark joins nothing and is spelled as an empty text, so two
    // characters are lost and none replaced; the "?" there belongs to the input. In the row before
    // last, the second mark is lost in the same way and only the last character becomes "?".
    const item items[] = {
        {"question_marks_beside", "?" + o + "?", "?" + o_escaped + "?", "?o?", 1, 0, 0},
        {"question_mark_after_one_without_spelling", grin + "?", grin_escaped + "?", "??", 1, 1, 0},
        {"held_letter_before", E + o, "\x88\x66" + o_escaped, "\x88\x66o", 1, 0, 0},
        {"between_pairs", E + macron + o + e + caron, "\x88\x62" + o_escaped + "\x88\xA5",
         "\x88\x62o\x88\xA5", 1, 0, 0},
        {"mark_after", o + macron + "?", o_escaped + macron_escaped + "?", "o?", 2, 0, 0},
        {"second_mark_after_a_pair", e + macron + macron + grin, "\x88\xA3" + macron_escaped + grin_escaped,
         "\x88\xA3?", 2, 1, 3},
        {"letter_then_question_mark", e + "?" + o, "\x88\xA7?" + o_escaped, "\x88\xA7?o", 1, 0, 0},
    };
    const std::string pair_utf8 = E + macron + e + caron, pair_big5 = "\x88\x62\x88\xA5";
    struct filler {
        const char* name;
        std::string utf8, big5;
    };
    // Spaces can be cut after anywhere, while pairs and Chinese characters have no byte that
    // allows a clean cut; the two differ in that only pairs contain letters waiting for a mark.
    const filler fillers[] = {{"spaces", " ", " "}, {"pairs", pair_utf8, pair_big5}, {"han", "\xE4\xB8\xAD", "\xA4\xA4"}};
    // Around the first read's end, and (where there are clean cuts) the
    // first piece's.
    auto places = [](const filler& f) {
        std::vector<std::size_t> at;
        for (std::size_t k = first_read - 6; k <= first_read + 1; ++k) at.push_back(k);
        // Adds the places around the largest piece the command converts at once. They are tried
        // for spaces only, where pieces end at a predictable byte.
        if (f.utf8 == " ")
            for (std::size_t k = hkcli::largest_piece - 3; k <= hkcli::largest_piece + 1; ++k) at.push_back(k);
        return at;
    };
    scratch_dir dir;
    for (const bool hex : {true, false})
        for (const item& it : items)
            for (const filler& f : fillers)
                for (const std::size_t before : places(f)) {
                    std::string in, out;
                    std::size_t characters = 0;
                    // As many whole fillers as fit; the x's that follow make up the rest, up to 7
                    // for pairs and 2 for Chinese characters, so that the item begins exactly at
                    // the wanted byte.
                    while (in.size() + f.utf8.size() <= before) {
                        in += f.utf8;
                        out += f.big5;
                        // Columns count code points, and a pair of letters with marks has four.
                        characters += f.utf8 == pair_utf8 ? 4 : 1;
                    }
                    while (in.size() < before) {
                        in += "x";
                        out += "x";
                        ++characters;
                    }
                    in += it.utf8 + "z\n";
                    out += (hex ? it.hex : it.translit) + "z\n";
                    const std::string with = std::string(hex ? "hex, " : "translit, ") + it.name +
                                             " after " + std::to_string(before) + " bytes of " + f.name;
                    const std::vector<std::string> args =
                        hex ? std::vector<std::string>{"--unmappable=hex", "-v"}
                            : std::vector<std::string>{glyphswap_dir, "--unmappable=translit", "-v"};
                    auto r = run_on_file(dir, args, in);
                    EXPECT_TRUE(r.out == out) << with << ": " << r.out.size() << " bytes out, "
                                              << out.size() << " expected";
                    // When escaping, no character is replaced whatever the row says, so all the
                    // lost ones count as escaped and the status is 0.
                    const std::size_t replaced = hex ? 0 : it.replaced;
                    std::string err;
                    if (replaced > 0)
                        err = "hkconv: (standard input): replaced " + characters_phrase(replaced, "") +
                              "without a BIG5-HKSCS2008 form (first at 1:" +
                              std::to_string(characters + it.first_replaced + 1) + ")\n";
                    err += "hkconv: " + std::to_string(in.size()) + " bytes in, " +
                           std::to_string(out.size()) + " bytes out, " +
                           characters_phrase(it.lost - replaced, hex ? "escaped" : "transliterated");
                    if (replaced > 0) err += ", " + characters_phrase(replaced, "replaced");
                    EXPECT_EQ(r.err, err + "\n") << with;
                    EXPECT_EQ(r.exit_status, replaced > 0 ? 1 : 0) << with;
                }
}

TEST(WholeBuffers, ErrorInALaterReadHasItsLineAndColumn) {
    // Lines of two-, three- and four-byte characters (all with a form), so
    // that columns and bytes differ, then invalid bytes after more than two
    // reads.
    const std::string line = "\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD \xF0\xA8\x8B\xA2!\n";  // 8 characters
    std::string in;
    std::size_t lines = 0;
    while (in.size() < 3 * first_read) {
        in += line;
        ++lines;
    }
    // Eleven bytes come before the invalid one: "ab " is 3, then 3, a space, and 4. In characters
    // that is 6, which gives the column 7 in the expected place.
    const std::size_t offset = in.size() + 11;
    in += "ab \xE4\xB8\xAD \xF0\xA8\x8B\xA2\xC3\x41 tail\n";
    const std::string place = "(standard input):" + std::to_string(lines + 1) + ":7";
    scratch_dir dir;
    auto r = run_on_file(dir, {}, in);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "hkconv: " + place + ": cannot convert: invalid bytes C3 at byte " +
                         std::to_string(offset) + "\n");
    // The added euro sign follows the newline after "tail", so it is the first character of the
    // line after the broken one. Unmappable characters and invalid sequences each report their own
    // first place, and the former are named first although they come later in the text.
    auto c = run_on_file(dir, {"-c"}, in + "\xE2\x82\xAC");
    EXPECT_EQ(c.err, "hkconv: (standard input): omitted 1 character without a BIG5-HKSCS2008 form "
                     "(first at " + std::to_string(lines + 2) + ":1) and 1 invalid sequence (first at " +
                         std::to_string(lines + 1) + ":7)\n");
}

}  // namespace
