// Reading a conversion into Big5 beside its UTF-8 input: which characters
// came out as escapes of their bytes, or as the "?" of replacing, and where
// the output does not read plainly as the input's conversion.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "cli/counted_output.h"
#include "cli/stream_job.h"

namespace {

using hkcli::stream_detail::escaped_character;

// Chooses the function a case is read with: escapes go to escaped_characters, marks to
// marked_characters.
enum class form { escapes, marks };

// One input, an output claimed for it, and what reading the two together must find. Outputs that
// do not match their input are cases too: they set reads to false, and their losses are then not
// compared.
struct reading_case {
    const char* name;
    form written;
    std::string in, out;
    bool reads;
    // Each entry is {offset in the input, offset in the output, length in the input}, all in
    // bytes. In PairsBeforeMarks the last loss is {11, 6, 4}: 4 + 2 + 4 + 1 input bytes and 2 + 1
    // + 2 + 1 output bytes come before it.
    std::vector<escaped_character> lost;  // where it reads
    // The first member is a letter taken in before this input begins, whose code, alone or joined
    // with the first mark, opens the output. The second says that a letter at the input's end is
    // still held, so the output ends without it.
    hkcli::stream_detail::held_letters held = {};
};

class LostCharacters : public testing::TestWithParam<reading_case> {};

// As the BIG5-HKSCS modules compose: Ê or ê with a macron or a caron.
bool joins_as_the_module_does(std::string_view letter, std::string_view mark) {
    // Whole byte sequences are compared, so two letters and two marks give four joining pairs and
    // no others. The readings get this as a callback; an acute accent after Ê therefore counts as
    // a character of its own.
    return (letter == "\xC3\x8A" || letter == "\xC3\xAA") && (mark == "\xCC\x84" || mark == "\xCC\x8C");
}

TEST_P(LostCharacters, AreFoundBesideTheInput) {
    const reading_case& c = GetParam();
    std::vector<escaped_character> lost;
    const auto* in = reinterpret_cast<const unsigned char*>(c.in.data());
    const bool reads = c.written == form::escapes
                           ? hkcli::stream_detail::escaped_characters(c.held, in, c.in.size(), c.out,
                                                                      joins_as_the_module_does, lost)
                           : hkcli::stream_detail::marked_characters(c.held, in, c.in.size(), c.out,
                                                                     joins_as_the_module_does, lost);
    ASSERT_EQ(reads, c.reads);
    if (!reads) return;
    // Fatal, so that the loop below cannot index past the end of c.lost.
    ASSERT_EQ(lost.size(), c.lost.size());
    for (size_t k = 0; k < lost.size(); ++k) {
        EXPECT_EQ(lost[k].in, c.lost[k].in) << k;
        EXPECT_EQ(lost[k].out, c.lost[k].out) << k;
        EXPECT_EQ(lost[k].length, c.lost[k].length) << k;
    }
}

// Here ae, ext and acute have no code and come out as losses. The macron is lost after another
// macron's pair, yet has the code A1 C3 after zhong. These strings must stay above the pieces
// table, which copies them during static initialisation: within one file that runs from top to
// bottom.
const std::string ae = "\xC3\xA4", ext = "\xF0\xAA\x9C\x80", zhong = "\xE4\xB8\xAD",
                  big5_zhong = "\xA4\xA4", E_macron = "\xC3\x8A\xCC\x84", acute = "\xCC\x81",
                  e_caron = "\xC3\xAA\xCC\x8C", macron = "\xCC\x84", big5_E = "\x88\x66",
                  big5_E_macron = "\x88\x62", big5_e_caron = "\x88\xA5";

// The name of a case becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores. A case with reads false gives output that cannot come from its input: in
// JoinedMarkWrittenApart, Ê and the macron must join into one code, so a code for Ê followed by
// "?" is refused.
INSTANTIATE_TEST_SUITE_P(
    Readings, LostCharacters,
    testing::Values(
        reading_case{"EscapesOfTwoBytes", form::escapes, "a" + ae + "b", "aNI--C3NI--A4b", true,
                     {{1, 1, 2}}},
        reading_case{"MarkOfTwoBytes", form::marks, "a" + ae + "b", "a?b", true, {{1, 1, 2}}},
        reading_case{"MarkOfFourBytesAfterACode", form::marks, zhong + ext + "x",
                     big5_zhong + "?x", true, {{3, 2, 4}}},
        reading_case{"MarksBesideQuestionMarksOfTheText", form::marks, "?" + ae + "?" + ext,
                     "????", true, {{1, 1, 2}, {4, 3, 4}}},
        reading_case{"LongAsciiStretchesBetween", form::marks,
                     std::string(20, 'x') + ae + std::string(17, 'y') + ae,
                     std::string(20, 'x') + "?" + std::string(17, 'y') + "?", true,
                     {{20, 20, 2}, {39, 38, 2}}},
        reading_case{"CodesOnly", form::marks, zhong + "a" + zhong, big5_zhong + "a" + big5_zhong,
                     true, {}},
        reading_case{"LoneMarkAfterAscii", form::marks, "a" + acute, "a?", true, {{1, 1, 2}}},
        // A mark after a code joins it only as the module composes them.
        reading_case{"MarkJoinedTheLetterBeforeEscapes", form::escapes, E_macron + "x",
                     big5_E_macron + "x", true, {}},
        reading_case{"MarkJoinedTheLetterBeforeMarks", form::marks, E_macron + "x",
                     big5_E_macron + "x", true, {}},
        reading_case{"PairsBeforeCodes", form::marks, E_macron + zhong + e_caron + E_macron,
                     big5_E_macron + big5_zhong + big5_e_caron + big5_E_macron, true, {}},
        reading_case{"PairsBeforeEscapes", form::escapes, E_macron + ae + e_caron + ext,
                     big5_E_macron + "NI--C3NI--A4" + big5_e_caron + "NI--F0NI--AANI--9CNI--80",
                     true, {{4, 2, 2}, {10, 16, 4}}},
        reading_case{"PairsBeforeMarks", form::marks, E_macron + ae + e_caron + "?" + ext,
                     big5_E_macron + "?" + big5_e_caron + "??", true, {{4, 2, 2}, {11, 6, 4}}},
        reading_case{"MarkAfterACodeThenAMark", form::marks, zhong + acute, big5_zhong + "?",
                     true, {{3, 2, 2}}},
        reading_case{"MarkThatDoesNotJoinTheLetter", form::marks, "\xC3\x8A" + acute + zhong,
                     big5_E + "?" + big5_zhong, true, {{2, 2, 2}}},
        reading_case{"SecondMarkAfterAPair", form::marks, E_macron + macron,
                     big5_E_macron + "?", true, {{4, 2, 2}}},
        reading_case{"MarkWithACodeOfItsOwn", form::marks, zhong + macron,
                     big5_zhong + "\xA1\xC3", true, {}},
        reading_case{"JoinedMarkWrittenApart", form::marks, E_macron, big5_E + "?", false, {}},
        reading_case{"JoinedMarkWrittenAsACode", form::marks, E_macron + "x",
                     big5_E + big5_zhong + "x", false, {}},
        // A letter held from before the input, or past its end.
        reading_case{"HeldLetterJoinsTheFirstMark", form::marks, macron + zhong + ae,
                     big5_E_macron + big5_zhong + "?", true, {{5, 4, 2}}, {"\xC3\x8A", false}},
        reading_case{"HeldLetterBeforeACode", form::marks, zhong + ae, big5_E + big5_zhong + "?",
                     true, {{3, 4, 2}}, {"\xC3\x8A", false}},
        reading_case{"HeldLetterBeforeAMarkOfItsOwn", form::marks, acute + "x", big5_E + "?x",
                     true, {{0, 2, 2}}, {"\xC3\x8A", false}},
        reading_case{"HeldLetterNotWritten", form::marks, zhong, big5_zhong, false, {},
                     {"\xC3\x8A", false}},
        reading_case{"LetterHeldPastTheEnd", form::escapes, ae + "\xC3\x8A", "NI--C3NI--A4",
                     true, {{0, 0, 2}}, {"", true}},
        reading_case{"LetterNotHeldPastTheEnd", form::marks, zhong + "\xC3\x8A", big5_zhong,
                     false, {}},
        reading_case{"AsciiAsAMark", form::marks, "x", "?", false, {}},
        reading_case{"OutputLeftOver", form::marks, "a", "ab", false, {}},
        reading_case{"OutputShort", form::marks, zhong, "\xA4", false, {}},
        reading_case{"InvalidInput", form::marks, "\xFF", "?", false, {}},
        reading_case{"CharacterCutOff", form::marks, "\xE4\xB8", "?", false, {}},
        reading_case{"EscapesOfOtherBytes", form::escapes, ae, "NI--C3NI--A5", false, {}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace

// Long text of every kind of piece, read beside what the conversion writes
// for it, on every path of the counting: the losses are found where they
// are, whatever runs of text lie between them, and across block ends.
namespace {

// One unit of text with its output in both forms: out is what replacing writes, escaped what
// escaping writes. The two differ only for a lost piece.
struct piece {
    std::string in, out, escaped;
    bool lost;
};

// The order matters: LongReadings takes its runs from rows 0, 3, 6 and 7 by number, and those rows
// must not be lost ones, because losses are recorded only for the odd pieces. "?" and "N" are text
// that looks like a mark or like the start of an escape.
const piece pieces[] = {
    {"a", "a", "a", false},
    {"?", "?", "?", false},
    {"N", "N", "N", false},
    {zhong, big5_zhong, big5_zhong, false},
    {ext, "?", "NI--F0NI--AANI--9CNI--80", true},
    {ae, "?", "NI--C3NI--A4", true},
    {E_macron, big5_E_macron, big5_E_macron, false},
    {e_caron, big5_e_caron, big5_e_caron, false},
    {"\xC3\x8A", big5_E, big5_E, false},  // a letter with nothing to join
    {zhong + acute, big5_zhong + "?", big5_zhong + "NI--CCNI--81", true},
    {"\xF0\xA8\x8B\xA2", "\x8A\x40", "\x8A\x40", false},  // four bytes, with a code
};

// Counts of pieces, not bytes, around 8 and 64 and beyond 128. A run of 64 zhong is 192 input
// bytes and 128 output bytes.
std::vector<std::size_t> lengths_of_runs() { return {0, 1, 7, 8, 31, 63, 64, 65, 130}; }

// The four pairs the module joins, as the reading learns them.
hkcli::joined_pairs pairs_of_the_module() {
    // Each pair is copied as exactly four bytes, two of the letter and two of the mark, without
    // the terminator. The count moves on with each copy and so also gives the next free slot.
    hkcli::joined_pairs pairs;
    for (const char* pair : {"\xC3\x8A\xCC\x84", "\xC3\x8A\xCC\x8C", "\xC3\xAA\xCC\x84", "\xC3\xAA\xCC\x8C"})
        std::memcpy(pairs.bytes[pairs.count++].data(), pair, 4);
    return pairs;
}

}  // namespace

// Runs each test once per counting path. The path is chosen through a dispatch shared by the whole
// process, so it is set before a test and set again after it.
class LongReadings : public testing::TestWithParam<const hkcli::counted_output_ops*> {
protected:
    // If the path cannot be forced the test stops here; going on would check some other path under
    // this one's name.
    void SetUp() override { ASSERT_TRUE(hkcli::counted_output_dispatch.force(hksimd::isa_name(GetParam()->path))); }
    // Later tests find the portable path chosen, not the one just tested.
    void TearDown() override { hkcli::counted_output_dispatch.force("portable"); }
};

TEST_P(LongReadings, FindEveryLossWhereItIs) {
    // The seed is fixed, so a round number in a failure message leads back to the same text on
    // every run.
    std::uint32_t seed = 29;
    // Arithmetic wraps modulo 2^32. The low bits of such a generator repeat after very short
    // periods, so the lowest eight are dropped before callers take small remainders.
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    for (int round = 0; round < 400; ++round) {
        std::string in, marked, escaped;
        std::vector<escaped_character> lost_marked, lost_escaped;
        // Runs of one plain kind between odd pieces, so that runs reach
        // whole blocks.
        while (in.size() < 600) {
            const std::size_t run = lengths_of_runs()[next() % lengths_of_runs().size()];
            // About a quarter of the runs are ASCII (row 0), a quarter joined pairs (row 6 or 7)
            // and half zhong (row 3).
            const piece& plain = pieces[next() % 4 == 0 ? 0 : next() % 3 == 0 ? 6 + next() % 2 : 3];
            for (std::size_t k = 0; k < run; ++k) {
                in += plain.in;
                // The input and both outputs grow in step, so their sizes are always the offsets
                // at which the next piece begins.
                marked += plain.out;
                escaped += plain.escaped;
            }
            const piece& odd = pieces[next() % std::size(pieces)];
            // A letter before a mark that joins it would be a pair.
            if (in.ends_with("\xC3\x8A") && odd.in.starts_with("\xCC")) continue;
            // The loss is recorded before the piece is appended, while the sizes still point at
            // its start.
            if (odd.lost) {
                // In zhong followed by acute only the accent is lost, so the loss begins after
                // zhong: 3 bytes further in the input, 2 further in the output. If ext and then
                // this piece opened the text, the accent would be {7, 3, 2} in marks and {7, 26,
                // 2} in escapes, as ext takes 1 output byte as a mark and 24 as an escape.
                const std::size_t at = odd.in.starts_with(zhong) ? zhong.size() : 0;
                const std::size_t out_at = odd.in.starts_with(zhong) ? big5_zhong.size() : 0;
                lost_marked.push_back({in.size() + at, marked.size() + out_at, odd.in.size() - at});
                lost_escaped.push_back({in.size() + at, escaped.size() + out_at, odd.in.size() - at});
            }
            in += odd.in;
            marked += odd.out;
            escaped += odd.escaped;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(in.data());
        for (const bool with_escapes : {false, true}) {
            std::vector<escaped_character> lost;
            // The pairs known to the counting or not.
            const hkcli::joined_pairs pairs = round % 2 == 0 ? pairs_of_the_module() : hkcli::joined_pairs{};
            // Even rounds pass the four pairs and odd rounds none, yet the expected losses are the
            // same: the callback settles what joins in both. The empty first argument means no
            // letter is held at either end.
            const bool reads =
                with_escapes ? hkcli::stream_detail::escaped_characters({}, p, in.size(), escaped,
                                                                        joins_as_the_module_does, lost, pairs)
                             : hkcli::stream_detail::marked_characters({}, p, in.size(), marked,
                                                                       joins_as_the_module_does, lost, pairs);
            const auto& expected = with_escapes ? lost_escaped : lost_marked;
            ASSERT_TRUE(reads) << "round " << round << (with_escapes ? ", escapes" : ", marks");
            ASSERT_EQ(lost.size(), expected.size()) << "round " << round;
            for (std::size_t k = 0; k < lost.size(); ++k) {
                EXPECT_EQ(lost[k].in, expected[k].in) << "round " << round << ", loss " << k;
                EXPECT_EQ(lost[k].out, expected[k].out) << "round " << round << ", loss " << k;
                EXPECT_EQ(lost[k].length, expected[k].length) << "round " << round << ", loss " << k;
            }
            // One byte of output more or less does not read.
            const std::string& out = with_escapes ? escaped : marked;
            EXPECT_FALSE(hkcli::stream_detail::marked_characters({}, p, in.size(), out + "x",
                                                                 joins_as_the_module_does, lost));
            // The text has at least 600 bytes of input, so the output is not empty and size() - 1
            // cannot wrap.
            EXPECT_FALSE(hkcli::stream_detail::marked_characters(
                {}, p, in.size(), out.substr(0, out.size() - 1), joins_as_the_module_does, lost));
        }
    }
}

// Each path passes the same bytes as the plain definition: the most whose
// characters' output fits the room, stopping before a mark's first byte
// unless the mark is that of a known pair begun in them.
TEST_P(LongReadings, CountingPassesWhatFits) {
    std::uint32_t seed = 31;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    // ASCII bytes, lead bytes and continuation bytes, with the edges of these classes: 7F, 80, BF
    // and C0. Mixed at random they are mostly not valid UTF-8, which is fine here, since the
    // counting is defined byte by byte.
    const unsigned char kinds[] = {'a', 0xE4, 0xB8, 0xF0, 0x9F, 0xC3, 0xCC, 0xCD, 0x80, 0xBF, 0x7F, 0xC0, 0x8A, 0x84};
    const hkcli::joined_pairs module_pairs = pairs_of_the_module();
    for (int round = 0; round < 3000; ++round) {
        std::vector<unsigned char> bytes(next() % 300);
        const bool marks = next() % 3 == 0;
        for (std::size_t k = 0; k < bytes.size(); ++k) {
            // About one position in eight takes a whole pair, if four bytes are left. Adding 3 to
            // k, with the loop's own step, moves past all four.
            if (next() % 8 == 0 && bytes.size() - k >= 4) {
                std::memcpy(&bytes[k], module_pairs.bytes[next() % 4].data(), 4);
                k += 3;
                continue;
            }
            unsigned char& b = bytes[k];
            b = kinds[next() % std::size(kinds)];
            // CC and CD stop the count when they belong to no known pair. In two rounds of three
            // the stray ones are turned into a continuation byte, so that passes get far enough to
            // cover long stretches.
            if (!marks && (b & 0xFE) == 0xCC) b = 0xB8;
        }
        // Every third round knows no pairs, so even the mark of a pair placed above must stop the
        // count there.
        const hkcli::joined_pairs pairs = round % 3 == 0 ? hkcli::joined_pairs{} : module_pairs;
        // Tells whether a known pair begins two bytes before j, which makes j the first byte of
        // its mark. The test for j >= 2 keeps j - 2 from wrapping.
        auto joined_mark = [&](std::size_t j) {
            return j >= 2 && pairs.begins_at(&bytes[j - 2], bytes.size() - (j - 2));
        };
        const std::size_t room = next() % 400;
        std::size_t read = 0, written = 0;
        for (; read < bytes.size(); ++read) {
            const unsigned b = bytes[read];
            const bool joined = joined_mark(read);
            // A character's output is charged to its lead byte: 1 for ASCII, 2 otherwise, and
            // nothing for continuation bytes. A joined mark is free, since its pair has one code:
            // C3 8A CC 84 counts 2 + 0 + 0 + 0.
            const std::size_t share = b < 0x80 ? 1 : b >= 0xC0 && !joined ? 2 : 0;
            // Since written never exceeds room, the subtraction cannot wrap. Continuation bytes
            // pass even when the room is used up: with room 2, the three bytes of zhong are read,
            // and an "a" after them is not.
            if (((b & 0xFE) == 0xCC && !joined) || share > room - written) break;
            written += share;
        }
        const hkcli::counted_span s =
            hkcli::counted_output().pass(bytes.data(), bytes.size(), room, pairs);
        EXPECT_EQ(s.read, read) << "round " << round << ", " << bytes.size() << " bytes, room " << room;
        EXPECT_EQ(s.written, written) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, LongReadings, testing::ValuesIn(hkcli::available_counted_outputs()),
                         [](const auto& p) { return std::string(hksimd::isa_name(p.param->path)); });
