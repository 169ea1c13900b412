// hkconv -f BIG5-HKSCS2008 -t UTF-8, run as a process: the conversion through
// the reverse module with the same options and messages as the forward one,
// places counted in Big5 characters, and streaming a byte at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "test_cli_process.h"

namespace fs = std::filesystem;

namespace {

// Runs the hkconv command on Big5 input and compares its output, exit status and messages with
// what each test expects. The table cases go through run, which puts the options for the direction
// before those of the case; tests that need other options or input from a file build their
// argument list themselves. The two tests on long or trickled input write it below the build tree,
// each in a directory of its own, and remove it when done, so no state passes from one test to
// another.
const std::string hkconv = HKCONV_CLI_PATH;
const std::string build_dir = HKCONV_BINARY_DIR;
const std::vector<std::string> reverse = {"-f", "BIG5-HKSCS2008", "-t", "UTF-8"};

// Builds a new argument list for each call, so the shared reverse list stays as it is for the
// other tests.
hktest::process_result run(const std::vector<std::string>& args, const std::string& in) {
    std::vector<std::string> argv{hkconv};
    argv.insert(argv.end(), reverse.begin(), reverse.end());
    argv.insert(argv.end(), args.begin(), args.end());
    hktest::process_options opt;
    opt.stdin_data = in;
    return hktest::run_process(argv, opt);
}

// Arguments after -f BIG5-HKSCS2008 -t UTF-8.
using reverse_cli_case = hktest::cli_case;

// gtest lists the table cases under Cli/ReverseCli, with the prefix of the instantiation, and the
// plain tests under ReverseCli; a filter for one form does not select the other.
class ReverseCli : public ::testing::TestWithParam<reverse_cli_case> {};

TEST_P(ReverseCli, ConvertsAsDocumented) {
    const reverse_cli_case& c = GetParam();
    hktest::expect_outcome(c, run(c.args, c.in));
}

// Each row holds a name, the options, the input, the expected output, the exit status and the
// messages; the report of --check is expected in the output. A lead byte with a trail byte but no
// character is one invalid sequence of two bytes: C8 A5 FF gives two U+FFFD, one for the pair and
// one for FF. A lead byte without a trail byte is invalid alone, so A4 30 loses A4 and keeps the
// "0". Literals are split after an escape, as in "\x40" "b", because a hex escape would take the
// "b" as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cli, ReverseCli,
    ::testing::Values(
        reverse_cli_case{"big5_hkscs_and_a_composed_character", {}, "A\xA4\x40\x9C\x71\x88\x62",
                         "A\xE4\xB8\x80\xF0\xA0\x80\xA1\xC3\x8A\xCC\x84", 0, ""},
        reverse_cli_case{"rowless_code_stops", {}, "a\x81\x40" "b", "a", 1,
                         "hkconv: (standard input):1:2: cannot convert: invalid bytes 81 40 at byte 1\n"},
        reverse_cli_case{"place_counts_big5_characters", {}, "\xA4\x40\n\xA4\x40\xA3\xE1", "\xE4\xB8\x80\n\xE4\xB8\x80", 1,
                         "hkconv: (standard input):2:2: cannot convert: invalid bytes A3 E1 at byte 5\n"},
        reverse_cli_case{"invalid_replace_writes_u_fffd", {"--invalid=replace"}, "a\xC8\xA5\xFF" "b",
                         "a\xEF\xBF\xBD\xEF\xBF\xBD" "b", 0, ""},
        reverse_cli_case{"invalid_hex", {"--invalid=hex"}, "a\x81\x40", "aIL--81IL--40", 0, ""},
        reverse_cli_case{"c_omits", {"-c"}, "a\x81\x40" "b", "ab", 1,
                         "hkconv: (standard input): omitted 1 invalid sequence (first at 1:2)\n"},
        reverse_cli_case{"incomplete_at_end", {}, "ab\xA4", "ab", 1,
                         "hkconv: (standard input): incomplete character at end of input (bytes A4 at "
                         "byte 2)\n"},
        reverse_cli_case{"restore_escapes", {"--restore=NI"}, "NI--41\xA4\x40", "A\xE4\xB8\x80", 0, ""},
        reverse_cli_case{"string", {"--string"}, "\x88\xA5z", "\xC3\xAA\xCC\x8Cz", 0, ""},
        reverse_cli_case{"string_rowless", {"--string"}, "z\xC8\xA5", "z", 1,
                         "hkconv: (standard input):1:2: cannot convert: invalid bytes C8 A5 at byte 1\n"},
        reverse_cli_case{"verbose", {"-v"}, "a\xA4\x40", "a\xE4\xB8\x80", 0,
                         "hkconv: 3 bytes in, 4 bytes out, 0 characters replaced\n"},
        // Every newline counts, also the one that broke a sequence.
        reverse_cli_case{"check_places_after_a_broken_line", {"--check"},
                         "a\xA7\nb\xA7\x41\n\xA7\x20" "c\xFF\n",
                         "(standard input): 8 characters convert to UTF-8, 3 invalid sequences\n"
                         "  invalid bytes A7: 2 times, first at 1:2 (byte 1)\n"
                         "  invalid bytes FF: 1 time, first at 3:4 (byte 10)\n",
                         1, ""},
        reverse_cli_case{"broken_sequence_keeps_the_byte_after", {"-c"}, "a\xA7\nb\xA4\x30",
                         "a\nb0", 1,
                         "hkconv: (standard input): omitted 2 invalid sequences (first at 1:2)\n"},
        // Codes that decode to U+FFFD lose the character: said, counted and
        // reported, as characters without a form.
        reverse_cli_case{"undecodable_code_is_no_silent_loss", {"-v"}, "a\xA1\x5A" "b",
                         "a\xEF\xBF\xBD" "b", 1,
                         "hkconv: (standard input): replaced 1 character without a UTF-8 form (first "
                         "at 1:2)\n"
                         "hkconv: 4 bytes in, 5 bytes out, 1 character replaced\n"},
        reverse_cli_case{"check_reports_undecodable_codes", {"--check"}, "a\xA1\x5A\n\xA1\xC3",
                         "(standard input): 2 characters convert to UTF-8, 2 characters without a "
                         "UTF-8 form\n"
                         "  bytes A1 5A has no UTF-8 form: 1 time, first at 1:2\n"
                         "  bytes A1 C3 has no UTF-8 form: 1 time, first at 2:1\n",
                         1, ""},
        reverse_cli_case{"check", {"--check"}, "a\x81\x40\nb\xA4\x40\xFF",
                         "(standard input): 4 characters convert to UTF-8, 2 invalid sequences\n"
                         "  invalid bytes 81 40: 1 time, first at 1:2 (byte 1)\n"
                         "  invalid bytes FF: 1 time, first at 2:3 (byte 7)\n",
                         1, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ReverseCli, AliasesNameTheSameConversion) {
    hktest::process_options opt;
    opt.stdin_data = "\xA4\xA4";
    // Calls run_process directly, since run would add -f and -t with the full names and the
    // aliases would not be tested alone.
    auto r = hktest::run_process({hkconv, "--from-code=big5hkscs", "--to-code=utf8"}, opt);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "\xE4\xB8\xAD");
}

TEST(ReverseCli, ListShowsBothConversions) {
    auto r = hktest::run_process({hkconv, "-l"});
    EXPECT_EQ(r.exit_status, 0);
    // Looks for the two lines as one piece of text: they must follow each other in this order,
    // while other lines may stand around them.
    EXPECT_NE(r.out.find("  BIG5-HKSCS2008 to UTF-8\n  UTF-8 to BIG5-HKSCS2008\n"), std::string::npos)
        << r.out;
}

TEST(ReverseCli, ALeadByteBrokenAtTheEndOfAFullReadKeepsTheByteAfterIt) {
    // A first read of 128 KiB of Big5 without a byte below 0x40 ends with a
    // lead byte whose next byte, in the second read, is no trail byte.
    std::string in;
    for (std::size_t i = 0; i < 65535; ++i) in += "\xA4\xA4";
    in += "\xA4\xFF" "A\n";
    std::string expected;
    for (std::size_t i = 0; i < 65535; ++i) expected += "\xE4\xB8\xAD";
    expected += "A\n";
    const fs::path dir = fs::path(build_dir) / "test-cli-scratch" / "reverse-long-line";
    fs::create_directories(dir);
    std::ofstream(dir / "in.big5", std::ios::binary) << in;
    std::vector<std::string> args{hkconv};
    args.insert(args.end(), reverse.begin(), reverse.end());
    args.push_back("-c");
    hktest::process_options opt;
    opt.stdin_file = dir / "in.big5";
    auto r = hktest::run_process(args, opt);
    // Compared inside EXPECT_TRUE so that a failure prints a size and not two texts of nearly
    // 200,000 bytes.
    EXPECT_TRUE(r.out == expected) << r.out.size() << " bytes out";
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "hkconv: (standard input): omitted 2 invalid sequences (first at 1:65536)\n");
    // Reached after a failed check too, since EXPECT macros let the test go on; an ASSERT above
    // would leave the directory behind.
    fs::remove_all(dir);
}

TEST(ReverseCli, ByteAtATimeThroughAPipeEqualsTheWholeFile) {
    // Standard Big5, HKSCS, composed characters, a code without a character,
    // bytes that are not Big5, escapes and a lead byte cut off at the end.
    const std::string mixed = "Big5 \xA4\x40\xA4\xA4 \x87\x40\x9C\x71 \x88\x62\x88\x66\x88\xA5 "
                              "\x81\x40\xA3\xE1 \x80\xA4\x30 NI--41 IL--FF NI-x \xA1\xC3\n\xA4";
    // One set for each way to treat invalid bytes: leave them out, write U+FFFD, write IL--
    // escapes, or discard them while the NI-- and IL-- escapes in the text are restored. The first
    // option of a set labels its failures, so it should differ from set to set.
    const std::vector<std::vector<std::string>> option_sets = {
        {"-c"},
        {"--invalid=replace"},
        {"--invalid=hex"},
        {"--invalid=discard", "--restore=NI,IL"},
    };
    const fs::path dir = fs::path(build_dir) / "test-cli-scratch" / "reverse-trickle";
    fs::create_directories(dir);
    {
        // The block closes the stream, which writes out its buffer, before a command reads the
        // file.
        std::ofstream f(dir / "mixed.big5", std::ios::binary);
        f << mixed;
    }
    for (const auto& opts : option_sets) {
        std::vector<std::string> args{hkconv};
        args.insert(args.end(), reverse.begin(), reverse.end());
        args.insert(args.end(), opts.begin(), opts.end());
        const auto expected =
            hktest::expect_whole_as_trickled(args, dir / "mixed.big5", mixed, opts[0]);
        // Equal results could both be wrong in the same way, so the text itself is checked once:
        // 88 62, 88 66 and 88 A5 must become Ê with a macron, Ê alone and ê with a caron, in this
        // order and with nothing between them.
        EXPECT_NE(expected.out.find("\xC3\x8A\xCC\x84\xC3\x8A\xC3\xAA\xCC\x8C"), std::string::npos)
            << "with " << opts[0];
    }
    fs::remove_all(dir);
}

}  // namespace
