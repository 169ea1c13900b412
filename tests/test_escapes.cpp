// Hex escapes in the input turned back into the bytes they stand for, also
// when an escape is split between calls, and broken or cut-off escapes
// coming out as ordinary text exactly once and in order.
#include <gtest/gtest.h>

#include <string>

#include "generic_iconv/generic_iconv.h"
#include "helpers/conversion.h"
#include "helpers/split_convert.h"

using hktest::by_name;
using hktest::conversion;
using hktest::hex;

namespace {

// The iconv error return; the reason is then read from the err field of the same result.
constexpr size_t failed = static_cast<size_t>(-1);
// NI and IL each switch on one kind of escape, "NI--" or "IL--" plus two hex digits, and can be
// combined with |. A kind that is not switched on passes through as text.
constexpr unsigned NI = GEN_NON_ID_RESTORE_HEX;
constexpr unsigned IL = GEN_ILLEGAL_RESTORE_HEX;
const hktest::entry_points engine = hktest::static_engine();

std::string repeated(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Input and expected output are std::string because a restored byte may be zero. Such values need
// the constructor with a length, as in std::string("\xFF\0", 2), or they would end at the zero.
struct escape_case {
    const char* name;
    unsigned flags;
    std::string in;
    std::string out;
};

// Carries only the parameter. The plain TESTs below share the suite name but do not derive from
// this class.
class Restore : public testing::TestWithParam<escape_case> {};

// The count must stay 0, so neither restoring an escape nor passing a broken one through as text
// counts as an irreversible conversion.
TEST_P(Restore, WholeAndInEverySplit) {
    const escape_case& c = GetParam();
    const hktest::outcome whole = hktest::convert_whole(engine, static_cast<int>(c.flags), c.in);
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(hex(whole.out), hex(c.out));
    EXPECT_EQ(whole.count, 0u);
    EXPECT_EQ(hktest::check_split_invariance(engine, static_cast<int>(c.flags), c.in), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Restore,
    testing::Values(
        escape_case{"Restored", NI, "aNI--41b", "aAb"},
        escape_case{"TwoBytesOfABig5Character", NI, "NI--88NI--A7", "\x88\xA7"},
        escape_case{"LowerCaseDigits", NI, "NI--c3", "\xC3"},
        escape_case{"BadDigitIsText", NI, "NI--4G", "NI--4G"},
        escape_case{"BrokenPrefixIsText", NI, "NI-x", "NI-x"},
        escape_case{"OtherKindIsText", NI, "IL--FF", "IL--FF"},
        escape_case{"IllegalKind", IL, "IL--FF", "\xFF"},
        escape_case{"BothKinds", NI | IL, "IL--FFNI--00", std::string("\xFF\0", 2)},
        escape_case{"CutOffAtTheEnd", NI, "xNI-", "xNI-"},
        escape_case{"EscapeAfterBrokenOne", NI, "NI-NI--00", std::string("NI-\0", 4)},
        escape_case{"IllegalEscapeInsideABrokenOne", NI | IL, "NIL--41", "NA"},
        escape_case{"EscapeAfterAHeldLetter", NI, "\xC3\x8ANI--41", "\x88\x66" "A"},
        escape_case{"LetterAfterAnEscape", NI, "NI--41\xC3\x8A\xCC\x84", "A\x88\x62"},
        escape_case{"LetterInsideABrokenEscape", NI, "NI-\xC3\x8A\xCC\x84", "NI-\x88\x62"},
        escape_case{"RepeatedStarts", NI | IL, "NNIIL--4NI--4a", "NNIIL--4J"},
        escape_case{"AsWrittenByTheEscapesOfNonIdentical", NI, "NI--C3NI--A4", "\xC3\xA4"},
        // After and before stretches long enough for whole blocks of plain
        // text, which go up to the escape and on after it.
        escape_case{"AfterABlockOfPlainText", NI, repeated("\xE4\xB8\xAD", 70) + "NI--41x",
                    repeated("\xA4\xA4", 70) + "Ax"},
        escape_case{"BetweenBlocksOfPlainText", NI | IL,
                    repeated("ab", 40) + "IL--FF" + repeated("\xE4\xB8\xAD", 30),
                    repeated("ab", 40) + "\xFF" + repeated("\xA4\xA4", 30)},
        escape_case{"CutOffAfterABlockOfPlainText", NI, repeated("a", 70) + "NI-",
                    repeated("a", 70) + "NI-"},
        escape_case{"LetterThatIsNoPrefixInPlainText", NI, repeated("aN", 40) + "NI--4",
                    repeated("aN", 40) + "NI--4"},
        escape_case{"LowerCaseLettersAreNoPrefix", NI | IL, repeated("ni--41il--41", 6),
                    repeated("ni--41il--41", 6)},
        escape_case{"OnlyTheKindAskedForAfterPlainText", IL,
                    repeated("\xC3\x8Ax", 30) + "NI--41IL--41",
                    repeated("\x88\x66x", 30) + "NI--41A"}),
    by_name{});

// The first call takes all its input but writes only "x"; "NI-" waits in the conversion state
// until "-41" completes it to 0x41.
TEST(Restore, SplitEscapeIsCompletedByTheNextCall) {
    conversion c(NI);
    const auto first = c.convert("xNI-", 16);
    EXPECT_EQ(first.result, 0u);
    EXPECT_EQ(first.in_left, 0u);
    EXPECT_EQ(first.out, "x");
    const auto second = c.convert("-41y", 16);
    EXPECT_EQ(second.result, 0u);
    EXPECT_EQ(second.out, "Ay");
}

// The first z proves the held "NI-" to be text, but three bytes do not fit in two. Nothing is
// written or consumed and all three stay held, so repeating the same input with more room writes
// them exactly once.
TEST(Restore, BrokenSplitEscapeThatDoesNotFitStaysHeld) {
    conversion c(NI);
    ASSERT_EQ(c.convert("NI-", 16).out, "");
    const auto tight = c.convert("zz", 2);
    EXPECT_EQ(tight.result, failed);
    EXPECT_EQ(tight.err, E2BIG);
    EXPECT_EQ(tight.out, "");
    EXPECT_EQ(tight.in_left, 2u);
    EXPECT_EQ(c.st->hex_buf_len, 3u);
    const auto roomy = c.convert("zz", 10);
    EXPECT_EQ(roomy.result, 0u);
    EXPECT_EQ(roomy.out, "NI-zz");
}

// The held "NI-" is written before the error is reported, so stopped_at is 3, the offset of the
// bad byte itself.
TEST(Restore, InvalidByteInsideAnEscapeIsIllegalInput) {
    const hktest::outcome o = hktest::convert_whole(engine, static_cast<int>(NI), "NI-\xFF" "A");
    EXPECT_EQ(o.status, EILSEQ);
    EXPECT_EQ(o.out, "NI-");
    EXPECT_EQ(o.stopped_at, 3u);
    EXPECT_EQ(hktest::check_split_invariance(engine, static_cast<int>(NI), "NI-\xFF" "A"), "");
    const int replace = static_cast<int>(NI | GEN_ILLEGAL_REPLACE_HEX);
    EXPECT_EQ(hex(hktest::convert_whole(engine, replace, "NI-\xFF" "A").out),
              hex("NI-IL--FFA"));
}

// Room is needed for the restored byte, not for the six characters of the escape. "B" then finds
// no room and stays unread.
TEST(Restore, OneByteOfRoomRestoresAndStopsAtTheNextCharacter) {
    conversion c(NI);
    const auto r = c.convert("NI--41B", 1);
    EXPECT_EQ(r.result, failed);
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(r.out, "A");
    EXPECT_EQ(r.in_left, 1u);
}

// A reset that lacks room fails without losing the held bytes, so it can be repeated with a larger
// buffer.
TEST(Restore, ResetWritesAHeldEscapeAsText) {
    conversion c(NI);
    ASSERT_EQ(c.convert("xNI-", 8).out, "x");
    const auto tight = c.reset(2);
    EXPECT_EQ(tight.result, failed);
    EXPECT_EQ(tight.err, E2BIG);
    EXPECT_EQ(tight.out, "");
    const auto roomy = c.reset(8);
    EXPECT_EQ(roomy.result, 0u);
    EXPECT_EQ(roomy.out, "NI-");
}

// "NI-" was held under the old flags. With restoring off it can no longer be completed, so it goes
// out ahead of "-41" and the result is text, not "A".
TEST(Restore, HeldEscapeComesOutFirstWhenTheBitsAreSwitchedOff) {
    conversion c(NI);
    ASSERT_EQ(c.convert("NI-", 16).out, "");
    int none = 0;
    ASSERT_EQ(_icv_iconvctl(c.st, ICVCTL_SET_FLAGS, &none), 0);
    EXPECT_EQ(c.convert("-41", 16).out, "NI--41");
}

// The high digit comes first: 10 * 16 + 15 = 175 = 0xAF. The death check needs assertions compiled
// in, and -1 is the value the function refuses as a digit.
TEST(Restore, DigitConversionGuardsItsInvariant) {
    EXPECT_EQ(hkconv::toDecml(10, 15), 0xAF);
    EXPECT_DEATH(hkconv::toDecml(-1, 3), "toDecml: Assertion `i0 != -1 && i1 != -1' failed");
}

// Everything at once: all that the conversion does, in one text, converted
// in every split into two calls, must give the bytes and count of one call.
TEST(MixedText, EverySplitGivesTheSameBytesAndCount) {
    // Neighbours matter here: the lone letter is followed by a character that cannot join it, and
    // the cut "IL--4" is broken by a letter that itself takes a following mark.
    const std::string text =
        "Hi \xE4\xB8\x80\xE4\x8F\xB0\xF0\xA0\x80\xA1"  // ASCII, Big5, HKSCS, plane 2
        "\xC3\x8A\xCC\x84\xC3\xAA"                       // a sequence, a lone letter
        "\xC3\xA4\xE2\x82\xAC"                           // no form
        "\xFF\xC3\x41"                                    // invalid bytes
        "NI--41IL--4"                                     // an escape and a cut one
        "\xC3\xAA\xCC\x8C.";
    // Every set says what to do with illegal input, since the invalid bytes would otherwise stop
    // the conversion. The restore bits vary from none to both.
    const unsigned flag_sets[] = {
        GEN_ILLEGAL_REPLACE_CHAR,
        GEN_ILLEGAL_REPLACE_HEX | GEN_NON_ID_REPLACE_HEX | NI | IL,
        GEN_ILLEGAL_DISCARD | GEN_NON_ID_DISCARD | IL,
        GEN_ILLEGAL_REPLACE_CHAR | NI,
    };
    for (unsigned flags : flag_sets) {
        const hktest::outcome whole = hktest::convert_whole(engine, static_cast<int>(flags), text);
        EXPECT_EQ(whole.status, 0) << std::hex << flags;
        EXPECT_EQ(hktest::check_split_invariance(engine, static_cast<int>(flags), text, 0), "");
    }
    const hktest::outcome escaped = hktest::convert_whole(
        engine, static_cast<int>(GEN_ILLEGAL_REPLACE_HEX | GEN_NON_ID_REPLACE_HEX | NI | IL), text);
    // Only escapes in the input are restored: "NI--41" becomes "A", while the "IL--41" written for
    // an invalid byte stays as it is.
    EXPECT_EQ(hex(escaped.out),
              hex("Hi \xA4\x40\x87\x40\x9C\x71\x88\x62\x88\xA7"
                  "NI--C3NI--A4NI--E2NI--82NI--AC"
                  "IL--FFIL--C3IL--41AIL--4\x88\xA5."));
    // Eight escapes are written but the count is 5, so it does not follow the number of escapes in
    // the output.
    EXPECT_EQ(escaped.count, 5u);
}

}  // namespace
