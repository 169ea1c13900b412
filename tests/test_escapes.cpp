// Hex escapes in the input turned back into the bytes they stand for, also
// when an escape is split between calls, and broken or cut-off escapes
// coming out as ordinary text exactly once and in order.
#include <gtest/gtest.h>

#include <string>

#include "generic_iconv/generic_iconv.h"
#include "helpers/split_convert.h"

using hktest::hex;

namespace {

constexpr size_t failed = static_cast<size_t>(-1);
constexpr unsigned NI = GEN_NON_ID_RESTORE_HEX;
constexpr unsigned IL = GEN_ILLEGAL_RESTORE_HEX;
const hktest::entry_points engine = hktest::static_engine();

struct escape_case {
    const char* name;
    unsigned flags;
    std::string in;
    std::string out;
};

class Restore : public testing::TestWithParam<escape_case> {};

TEST_P(Restore, WholeAndInEverySplit) {
    const escape_case& c = GetParam();
    const hktest::outcome whole = hktest::convert_whole(engine, static_cast<int>(c.flags), c.in);
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(hex(whole.out), hex(c.out));
    EXPECT_EQ(whole.count, 0u);
    EXPECT_EQ(hktest::check_split_invariance(engine, static_cast<int>(c.flags), c.in), "");
}

struct by_name {
    template <class P>
    std::string operator()(const testing::TestParamInfo<P>& p) const {
        return p.param.name;
    }
};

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
        escape_case{"AsWrittenByTheEscapesOfNonIdentical", NI, "NI--C3NI--A4", "\xC3\xA4"}),
    by_name{});

TEST(Restore, SplitEscapeIsCompletedByTheNextCall) {
    void* h = _icv_open_attr(static_cast<int>(NI), nullptr);
    char buf[16];
    const std::string first = "xNI-";
    const char* in = first.data();
    size_t inleft = first.size();
    char* out = buf;
    size_t outleft = sizeof buf;
    EXPECT_EQ(_icv_iconv(h, &in, &inleft, &out, &outleft), 0u);
    EXPECT_EQ(inleft, 0u);
    EXPECT_EQ(std::string(buf, out), "x");
    const std::string second = "-41y";
    in = second.data();
    inleft = second.size();
    EXPECT_EQ(_icv_iconv(h, &in, &inleft, &out, &outleft), 0u);
    EXPECT_EQ(std::string(buf, out), "xAy");
    _icv_close(h);
}

TEST(Restore, BrokenSplitEscapeThatDoesNotFitStaysHeld) {
    void* h = _icv_open_attr(static_cast<int>(NI), nullptr);
    const std::string held = "NI-";
    const char* in = held.data();
    size_t inleft = held.size();
    char buf[16];
    char* out = buf;
    size_t outleft = sizeof buf;
    ASSERT_EQ(_icv_iconv(h, &in, &inleft, &out, &outleft), 0u);
    ASSERT_EQ(out, buf);

    const std::string next = "zz";
    in = next.data();
    inleft = next.size();
    outleft = 2;
    errno = 0;
    EXPECT_EQ(_icv_iconv(h, &in, &inleft, &out, &outleft), failed);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(out, buf);
    EXPECT_EQ(inleft, 2u);
    EXPECT_EQ(static_cast<generic_iconv_state*>(h)->hex_buf_len, 3u);
    outleft = 10;
    EXPECT_EQ(_icv_iconv(h, &in, &inleft, &out, &outleft), 0u);
    EXPECT_EQ(std::string(buf, out), "NI-zz");
    _icv_close(h);
}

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

TEST(Restore, OneByteOfRoomRestoresAndStopsAtTheNextCharacter) {
    void* h = _icv_open_attr(static_cast<int>(NI), nullptr);
    const std::string text = "NI--41B";
    const char* in = text.data();
    size_t inleft = text.size();
    char buf[1];
    char* out = buf;
    size_t outleft = 1;
    errno = 0;
    EXPECT_EQ(_icv_iconv(h, &in, &inleft, &out, &outleft), failed);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(buf[0], 'A');
    EXPECT_EQ(inleft, 1u);
    _icv_close(h);
}

TEST(Restore, ResetWritesAHeldEscapeAsText) {
    void* h = _icv_open_attr(static_cast<int>(NI), nullptr);
    const std::string text = "xNI-";
    const char* in = text.data();
    size_t inleft = text.size();
    char buf[8];
    char* out = buf;
    size_t outleft = sizeof buf;
    ASSERT_EQ(_icv_iconv(h, &in, &inleft, &out, &outleft), 0u);
    size_t small = 2;
    char* reset_out = out;
    errno = 0;
    EXPECT_EQ(_icv_iconv(h, nullptr, nullptr, &reset_out, &small), failed);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(reset_out, out);
    EXPECT_EQ(_icv_iconv(h, nullptr, nullptr, &out, &outleft), 0u);
    EXPECT_EQ(std::string(buf, out), "xNI-");
    _icv_close(h);
}

TEST(Restore, HeldEscapeComesOutFirstWhenTheBitsAreSwitchedOff) {
    void* h = _icv_open_attr(static_cast<int>(NI), nullptr);
    const std::string held = "NI-";
    const char* in = held.data();
    size_t inleft = held.size();
    char buf[16];
    char* out = buf;
    size_t outleft = sizeof buf;
    ASSERT_EQ(_icv_iconv(h, &in, &inleft, &out, &outleft), 0u);
    int none = 0;
    ASSERT_EQ(_icv_iconvctl(h, ICVCTL_SET_FLAGS, &none), 0);
    const std::string next = "-41";
    in = next.data();
    inleft = next.size();
    EXPECT_EQ(_icv_iconv(h, &in, &inleft, &out, &outleft), 0u);
    EXPECT_EQ(std::string(buf, out), "NI--41");
    _icv_close(h);
}

TEST(Restore, DigitConversionGuardsItsInvariant) {
    EXPECT_EQ(hkconv::toDecml(10, 15), 0xAF);
    EXPECT_DEATH(hkconv::toDecml(-1, 3), "toDecml: Assertion `i0 != -1 && i1 != -1' failed");
}

// Everything at once: every Part of the conversion in one text, converted in
// every split into two calls, must give the bytes and count of one call.
TEST(MixedText, EverySplitGivesTheSameBytesAndCount) {
    const std::string text =
        "Hi \xE4\xB8\x80\xE4\x8F\xB0\xF0\xA0\x80\xA1"  // ASCII, Big5, HKSCS, plane 2
        "\xC3\x8A\xCC\x84\xC3\xAA"                       // a sequence, a lone letter
        "\xC3\xA4\xE2\x82\xAC"                           // no form
        "\xFF\xC3\x41"                                    // invalid bytes
        "NI--41IL--4"                                     // an escape and a cut one
        "\xC3\xAA\xCC\x8C.";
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
    EXPECT_EQ(hex(escaped.out),
              hex("Hi \xA4\x40\x87\x40\x9C\x71\x88\x62\x88\xA7"
                  "NI--C3NI--A4NI--E2NI--82NI--AC"
                  "IL--FFIL--C3IL--41AIL--4\x88\xA5."));
    EXPECT_EQ(escaped.count, 5u);
}

}  // namespace
