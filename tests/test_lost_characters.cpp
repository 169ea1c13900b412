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
};

class LostCharacters : public testing::TestWithParam<reading_case> {};

TEST_P(LostCharacters, AreFoundBesideTheInput) {
    const reading_case& c = GetParam();
    std::vector<escaped_character> lost;
    const auto* in = reinterpret_cast<const unsigned char*>(c.in.data());
    const bool reads = c.written == form::escapes
                           ? hkcli::stream_detail::escaped_characters(in, c.in.size(), c.out, lost)
                           : hkcli::stream_detail::marked_characters(in, c.in.size(), c.out, lost);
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
                  big5_zhong = "\xA4\xA4", E_macron = "\xC3\x8A\xCC\x84", acute = "\xCC\x81";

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
        // A mark after a code may have joined it: the escapes tell, a "?" not.
        reading_case{"MarkJoinedTheLetterBeforeEscapes", form::escapes, E_macron + "x",
                     "\x88\x62x", true, {}},
        reading_case{"MarkAfterACodeBeforeMarks", form::marks, E_macron + "x", "\x88\x62x",
                     false, {}},
        reading_case{"MarkAfterACodeThenAMark", form::marks, zhong + acute, big5_zhong + "?",
                     false, {}},
        reading_case{"AsciiNotItself", form::marks, "ab", "ac", false, {}},
        reading_case{"AsciiAsAMark", form::marks, "x", "?", false, {}},
        reading_case{"OutputLeftOver", form::marks, "a", "ab", false, {}},
        reading_case{"OutputShort", form::marks, zhong, "\xA4", false, {}},
        reading_case{"InvalidInput", form::marks, "\xFF", "?", false, {}},
        reading_case{"CharacterCutOff", form::marks, "\xE4\xB8", "?", false, {}},
        reading_case{"EscapesOfOtherBytes", form::escapes, ae, "NI--C3NI--A5", false, {}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
