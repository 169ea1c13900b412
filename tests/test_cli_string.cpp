// hkconv --string against streaming: the byte that broke a sequence is read
// again in both, so that "C3 41" is an invalid C3 and an "A" and Big5
// "A4 0A" keeps its newline, whatever the mode.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "test_cli_process.h"

namespace {

// Checks that --string gives the same result as a streamed conversion when the input has broken
// sequences, in both directions. For the broken texts the streamed run is the reference: its
// output, status and messages are compared with runs that add --string, with and without
// --skip-nul. Inputs with NUL bytes have their expected results written out in a second table.
// Every run goes through run_hkconv, and the tables are built from the constants defined above
// them.
const std::string hkconv = HKCONV_CLI_PATH;

struct direction {
    const char* from;
    const char* to;
};

const direction forward{"UTF-8", "BIG5-HKSCS2008"};
const direction reverse{"BIG5-HKSCS2008", "UTF-8"};

// Takes args by value, so the program and the direction can be put in front without changing the
// caller's list, which the loops use again for their failure labels.
hktest::process_result run_hkconv(const direction& d, std::vector<std::string> args,
                                  const std::string& in) {
    args.insert(args.begin(), {hkconv, "-f", d.from, "-t", d.to});
    hktest::process_options opt;
    opt.stdin_data = in;
    return hktest::run_process(args, opt);
}

// Input without NUL and not cut off at its end, with broken sequences.
struct broken_text {
    // Becomes part of the gtest name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    direction dir;
    std::string in;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the type;
// without it a failure would show the raw bytes of the object.
void PrintTo(const broken_text& c, std::ostream* os) { *os << c.name; }

// Must be defined before broken_texts, which copies it: objects like these are initialized in the
// order of their definitions.
const std::string many_letters(100000, 'x');

// Every text needs at least one broken sequence, since the stop test expects status 1. In
// second_byte_out_of_range the second bytes are continuation bytes, but not allowed after their
// lead: E0 needs A0 to BF, F4 needs 80 to 8F and ED needs 80 to 9F.
const std::vector<broken_text> broken_texts = {
    // UTF-8: a lead, or a lead and some continuations, broken by a byte.
    {"lead_then_letter", forward, "a\xC3" "Ab"},
    {"at_start", forward, "\xC3" "Ab"},
    {"break_is_last_byte", forward, "ab\xC3\n"},
    {"two_of_three_then_letter", forward, "a\xE4\xB8" "Ab"},
    {"one_of_three_then_letters", forward, "a\xE4" "Abc"},
    {"three_of_four_then_newline", forward, "a\xF0\x9F\x98\nb"},
    {"broken_by_a_lead", forward, "a\xC3\xC3" "Ab"},
    {"broken_by_a_whole_character", forward, "a\xC3\xE4\xB8\xAD" "b"},
    {"two_broken_by_a_whole_character", forward, "a\xE4\xB8\xE4\xB8\xAD" "b"},
    {"after_a_byte_that_begins_nothing", forward, "a\xFF\xC3" "Ab\x80" "c"},
    {"second_byte_out_of_range", forward, "a\xE0\x80" "A\xF4\x90" "B\xED\xA0" "C"},
    {"several", forward, "\xC3" "A\xE4\xB8" "B\xF0\x9F" "C\xC3\n\xE4\xB8\xAD\xC3" "D"},
    {"composed_pair_before_a_break", forward, "\xC3\x8A\xCC\x84\xC3" "A\xC3\x8A\xC3" "B"},
    {"on_a_later_line", forward, "one\ntwo\nthr\xC3" "ee\n"},
    {"far_in", forward, many_letters + "\xC3" "A" + many_letters + "\xE4\xB8\n"},
    // Big5: a lead byte broken by a byte that is no trail byte.
    {"big5_lead_then_newline", reverse, "a\xA4\nb"},
    {"big5_at_start", reverse, "\xA4\n"},
    {"big5_break_is_last_byte", reverse, "\xA4\xA4\xA4\x7F"},
    {"big5_broken_by_high_bytes", reverse, "a\xA4\x80" "b\xA4\xFF" "c"},
    {"big5_broken_by_a_lead_of_a_whole_code", reverse, "a\xA4\x81\xA4\xA4" "b"},
    {"big5_several", reverse, "\xA4 \xA4\xA4\xA4\x7F\xA4\n\xA4" "0" "end"},
    {"big5_far_in", reverse, many_letters + "\xA4\n" + many_letters + "\xA4 x"},
};

// "N bytes in, M bytes out" of a -v summary.
std::string byte_counts(const std::string& err) {
    // Cuts before the second comma: "hkconv: 3 bytes in, 4 bytes out, 0 characters replaced" gives
    // "hkconv: 3 bytes in, 4 bytes out". With fewer than two commas the search ends in npos and
    // the whole text is returned.
    const std::size_t second_comma = err.find(',', err.find(',') + 1);
    return err.substr(0, second_comma);
}

class string_as_streamed : public testing::TestWithParam<broken_text> {};

TEST_P(string_as_streamed, replace_writes_what_streaming_writes) {
    const broken_text& c = GetParam();
    const hktest::process_result streamed = run_hkconv(c.dir, {"-v", "--invalid=replace"}, c.in);
    // Stops here on failure, because a streamed run that failed is no reference for the others.
    ASSERT_EQ(streamed.exit_status, 0) << streamed.err;
    // These texts hold no NUL, so --skip-nul must change nothing.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-v", "--string", "--invalid=replace"},
          std::vector<std::string>{"-v", "--string", "--invalid=replace", "--skip-nul"}}) {
        const hktest::process_result whole = run_hkconv(c.dir, args, c.in);
        EXPECT_EQ(whole.out, streamed.out) << args.back();
        EXPECT_EQ(whole.exit_status, 0) << args.back() << ": " << whole.err;
        EXPECT_EQ(byte_counts(whole.err), byte_counts(streamed.err)) << args.back();
    }
}

TEST_P(string_as_streamed, stop_stops_where_streaming_stops) {
    const broken_text& c = GetParam();
    const hktest::process_result streamed = run_hkconv(c.dir, {}, c.in);
    ASSERT_EQ(streamed.exit_status, 1);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--string"}, std::vector<std::string>{"--string", "--skip-nul"}}) {
        const hktest::process_result whole = run_hkconv(c.dir, args, c.in);
        EXPECT_EQ(whole.out, streamed.out) << args.back();
        // The whole message is compared, and with it the place: for "thr\xC3" "ee" on the third
        // line that is 3:4 and byte 11.
        EXPECT_EQ(whole.err, streamed.err) << args.back();
        EXPECT_EQ(whole.exit_status, 1) << args.back();
    }
}

INSTANTIATE_TEST_SUITE_P(broken, string_as_streamed, testing::ValuesIn(broken_texts),
                         [](const testing::TestParamInfo<broken_text>& i) { return i.param.name; });

// NUL next to a broken sequence: without --skip-nul the first NUL ends the
// conversion wherever it stands, with it the NUL is dropped and the bytes
// around it are read as if it were not there.
struct nul_case {
    const char* name;
    direction dir;
    // Without --string, which the test adds itself.
    std::vector<std::string> args;
    std::string in;
    std::string out;
    int status;
    std::string err;
};

void PrintTo(const nul_case& c, std::ostream* os) { *os << c.name; }

const std::string nul_stop = "hkconv: (standard input):1:3: stopped at a NUL byte at byte 2; "
                             "use --skip-nul to drop NUL bytes\n";

// The inputs are given with a length, since a string made from a bare literal would end at its
// first NUL. With --skip-nul, C3 00 41 reads as C3 41: an invalid C3, written as "?", and an "A".
// Without it the C3 is still replaced before the NUL ends the run with status 1. In
// stop_before_nul the invalid byte comes first, so its message is the one expected.
const std::vector<nul_case> nul_cases = {
    {"nul_breaks_the_sequence", forward, {"--invalid=replace"}, std::string("a\xC3\0Ab", 5), "a?",
     1, nul_stop},
    {"nul_breaks_the_sequence_skipped", forward, {"--invalid=replace", "--skip-nul"},
     std::string("a\xC3\0Ab", 5), "a?Ab", 0, ""},
    {"nul_before_the_break", forward, {"--invalid=replace"}, std::string("ab\0\xC3" "A", 5), "ab",
     1, nul_stop},
    {"nul_before_the_break_skipped", forward, {"--invalid=replace", "--skip-nul"},
     std::string("ab\0\xC3" "A", 5), "ab?A", 0, ""},
    {"nul_after_the_break_skipped", forward, {"--invalid=replace", "--skip-nul"},
     std::string("\xC3" "A\0\xE4\xB8" "B\0", 8), "?A?B", 0, ""},
    {"nul_after_the_break_stops", forward, {"--invalid=replace"},
     std::string("\xC3" "A\0\xE4\xB8" "B", 7), "?A", 1, nul_stop},
    {"big5_nul_breaks_the_lead", reverse, {"--invalid=replace"}, std::string("a\xA4\0\n", 4),
     "a\xEF\xBF\xBD", 1, nul_stop},
    {"big5_nul_breaks_the_lead_skipped", reverse, {"--invalid=replace", "--skip-nul"},
     std::string("a\xA4\0\n", 4), "a\xEF\xBF\xBD\n", 0, ""},
    {"stop_before_nul", forward, {}, std::string("a\xC3" "A\0", 4), "a", 1,
     "hkconv: (standard input):1:2: cannot convert: invalid bytes C3 at byte 1\n"},
};

class string_nul : public testing::TestWithParam<nul_case> {};

// Checks output, status and message separately, so that one failed run shows everything that
// differs.
TEST_P(string_nul, ends_or_is_dropped) {
    const nul_case& c = GetParam();
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--string");
    const hktest::process_result r = run_hkconv(c.dir, args, c.in);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(next_to_a_break, string_nul, testing::ValuesIn(nul_cases),
                         [](const testing::TestParamInfo<nul_case>& i) { return i.param.name; });

}  // namespace
