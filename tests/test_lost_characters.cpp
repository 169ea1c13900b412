// Reading a conversion into Big5 beside its UTF-8 input: which characters
// came out as escapes of their bytes, or as the "?" of replacing, and where
// the output does not read plainly as the input's conversion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/stream_job.h"

namespace {

using hkcli::stream_detail::escaped_character;

enum class form { escapes, marks };

struct reading_case {
    const char* name;
    form written;
    std::string in, out;
    bool reads;
    std::vector<escaped_character> lost;  // where it reads
    hkcli::stream_detail::held_letters held = {};
};

class LostCharacters : public testing::TestWithParam<reading_case> {};

// As the BIG5-HKSCS modules compose: Ê or ê with a macron or a caron.
bool joins_as_the_module_does(std::string_view letter, std::string_view mark) {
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
    ASSERT_EQ(lost.size(), c.lost.size());
    for (size_t k = 0; k < lost.size(); ++k) {
        EXPECT_EQ(lost[k].in, c.lost[k].in) << k;
        EXPECT_EQ(lost[k].out, c.lost[k].out) << k;
        EXPECT_EQ(lost[k].length, c.lost[k].length) << k;
    }
}

const std::string ae = "\xC3\xA4", ext = "\xF0\xAA\x9C\x80", zhong = "\xE4\xB8\xAD",
                  big5_zhong = "\xA4\xA4", E_macron = "\xC3\x8A\xCC\x84", acute = "\xCC\x81",
                  e_caron = "\xC3\xAA\xCC\x8C", macron = "\xCC\x84", big5_E = "\x88\x66",
                  big5_E_macron = "\x88\x62", big5_e_caron = "\x88\xA5";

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
