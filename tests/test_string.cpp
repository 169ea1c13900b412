// Whole-string conversion with its rules for NUL and a cut-off last
// character, and the control requests on an open conversion.
#include <gtest/gtest.h>

#include <string>

#include "generic_iconv/generic_iconv.h"
#include "helpers/conversion.h"
#include "helpers/split_convert.h"

using hktest::by_name;
using hktest::hex;

namespace {

// The iconv failure result, the largest size_t, so it cannot be mistaken for a small count of
// replacements.
constexpr size_t failed = static_cast<size_t>(-1);

struct string_call {
    size_t result;
    int err;
    std::string out;
    size_t in_left;
    size_t out_left;
};

// Runs one whole-string call and packs its result, errno, output and both leftover counts. The
// call updates inlen and outlen in place, so room - outlen is the number of bytes written: room 10
// with 7 left means 3 bytes of output.
string_call convert_string(const std::string& in, size_t room, int flags) {
    // One byte more than the call is told about; it must still hold 7E afterwards, which catches a
    // write just past room.
    std::string buf(room + 1, '\x7E');
    size_t inlen = in.size();
    size_t outlen = room;
    errno = 0;
    const size_t r = _icv_iconvstr(in.data(), &inlen, buf.data(), &outlen, flags);
    // Saved before the expectation below, whose own work could change errno.
    const int err = errno;
    EXPECT_EQ(buf[room], '\x7E');
    return {r, err, buf.substr(0, room - outlen), inlen, outlen};
}

struct string_case {
    const char* name;
    std::string in;
    size_t room;
    int flags;
    size_t result;
    int err;  // checked when the result is -1
    std::string out;
    size_t in_left;
};

class WholeString : public testing::TestWithParam<string_case> {};

TEST_P(WholeString, ConvertsFlushesAndReports) {
    const string_case& c = GetParam();
    const string_call r = convert_string(c.in, c.room, c.flags);
    EXPECT_EQ(r.result, c.result);
    if (c.result == failed) {
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(hex(r.out), hex(c.out));
    EXPECT_EQ(r.in_left, c.in_left);
    EXPECT_EQ(r.out_left, c.room - r.out.size());
}

// Built from a count and a character, because a "\0" literal would be read as an empty C string.
const std::string nul(1, '\0');

// in_left counts from the stopping point on: InvalidStops leaves FF, c and d, and StopsAtNul
// leaves 2 because the NUL itself is not consumed. HeldLetterDoesNotFit fails with in_left 0,
// since its letter has been read but its two-byte code does not fit in the one byte after x.
// Literals are split where the next letter is a hex digit that would join the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, WholeString,
    testing::Values(
        string_case{"Ascii", "abc", 10, 0, 0, 0, "abc", 0},
        string_case{"HeldLetterFlushedBehind", "x\xC3\x8A", 10, 0, 0, 0, "x\x88\x66", 0},
        string_case{"HeldLetterDoesNotFit", "x\xC3\x8A", 2, 0, failed, E2BIG, "x", 0},
        string_case{"StopsAtNul", "A" + nul + "B", 10, 0, 0, 0, "A", 2},
        string_case{"SkipsNul", "A" + nul + "B", 10, 0x1, 0, 0, "AB", 0},
        string_case{"NulWithTheOutputFull", "AB" + nul, 2, 0, failed, E2BIG, "AB", 1},
        string_case{"InvalidStops", "ab\xFF" "cd", 10, 0, failed, EILSEQ, "ab", 3},
        string_case{"InvalidReplaced", "ab\xFF" "cd", 10, 0x2, 0, 0, "ab?cd", 0},
        string_case{"CutOffStops", "ab\xC3", 10, 0, failed, EINVAL, "ab", 1},
        string_case{"CutOffReplacedOnce", "ab\xF0\xA0\x80", 10, 0x2, 0, 0, "ab?", 0},
        string_case{"LetterBeforeCutOffMark", "\xC3\x8A\xCC", 10, 0x2, 0, 0, "\x88\x66?", 0},
        string_case{"LetterBeforeInvalidIsFlushed", "\xC3\x8A\xFF", 10, 0, failed, EILSEQ,
                    "\x88\x66", 1},
        string_case{"HigherBitsIgnored", "\xC3\xA4", 10, 0x800, 2, 0, "?", 0},
        string_case{"EscapesNotRestored", "NI--41", 10, 0x2000 | 0x2, 0, 0, "NI--41", 0},
        string_case{"OutputFull", "abc", 2, 0, failed, E2BIG, "ab", 1},
        string_case{"OverlongNulIsInvalid", "A\xE0\x80\x80" "B", 10, 0x2, 0, 0, "A?B", 0}),
    by_name{});

TEST(WholeString, NullInputConvertsNothing) {
    char buf[4];
    size_t inlen = 5;
    size_t outlen = sizeof buf;
    EXPECT_EQ(_icv_iconvstr(nullptr, &inlen, buf, &outlen, 0), 0u);
    EXPECT_EQ(inlen, 5u);
    EXPECT_EQ(outlen, sizeof buf);
}

// GoogleTest builds a new fixture object for each test, so each has its own handle and no flags
// carry over.
class Control : public testing::Test {
protected:
    void* h = _icv_open();
    ~Control() override { _icv_close(h); }
    // Reads the word in the state itself, so that a SET request is checked without relying on the
    // matching GET.
    unsigned flags() const { return static_cast<generic_iconv_state*>(h)->flags; }
    // Returns what the call left in v. The GET tests pass in a value other than the expected
    // answer, so an unwritten v shows.
    int request(int req, int value) {
        int v = value;
        EXPECT_EQ(_icv_iconvctl(h, req, &v), 0) << "request " << req;
        return v;
    }
};

TEST_F(Control, SetAndGetTheWholeWord) {
    request(ICVCTL_SET_FLAGS, 0x1000);
    EXPECT_EQ(request(ICVCTL_GET_FLAGS, 0), 0x1000);
    request(ICVCTL_SET_FLAGS, 0x7FFF0001);
    EXPECT_EQ(flags(), 0x7FFF0001u);
}

TEST_F(Control, DiscardSetsAndClearsBothBits) {
    request(ICVCTL_SET_DISCARD, 1);
    EXPECT_EQ(flags(), 0x900u);
    EXPECT_EQ(request(ICVCTL_GET_DISCARD, 7), 1);
    request(ICVCTL_SET_DISCARD, 0);
    EXPECT_EQ(flags(), 0u);
    EXPECT_EQ(request(ICVCTL_GET_DISCARD, 7), 0);
    // Of the two bits 0x100 and 0x800, the first alone is enough for GET_DISCARD to answer 1.
    request(ICVCTL_SET_FLAGS, 0x100);
    EXPECT_EQ(request(ICVCTL_GET_DISCARD, 0), 1);
}

TEST_F(Control, TranslitLeavesOtherBitsAlone) {
    request(ICVCTL_SET_FLAGS, 0x0201);
    request(ICVCTL_SET_TRANSLIT, 7);
    // 0x0201 | 0x4000: the value 7 switches one bit on and is not itself stored.
    EXPECT_EQ(flags(), 0x4201u);
    EXPECT_EQ(request(ICVCTL_GET_TRANSLIT, 0), 1);
    request(ICVCTL_SET_TRANSLIT, 0);
    EXPECT_EQ(flags(), 0x0201u);
    EXPECT_EQ(request(ICVCTL_GET_TRANSLIT, 9), 0);
}

TEST_F(Control, ReservedReadsZero) { EXPECT_EQ(request(ICVCTL_GET_RESERVED, 42), 0); }

TEST_F(Control, UnknownRequestsChangeNothing) {
    request(ICVCTL_SET_FLAGS, 0x2);
    for (int req : {0, 8, -1}) {
        int v = 55;
        errno = 0;
        EXPECT_EQ(_icv_iconvctl(h, req, &v), -1);
        EXPECT_EQ(errno, ENOTSUP);
        EXPECT_EQ(v, 55);
        EXPECT_EQ(flags(), 0x2u);
    }
}

TEST_F(Control, NullHandleOrAddressFailsSafely) {
    int v = 55;
    errno = 0;
    EXPECT_EQ(_icv_iconvctl(nullptr, ICVCTL_SET_FLAGS, &v), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(_icv_iconvctl(h, ICVCTL_GET_FLAGS, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(flags(), 0u);
}

TEST_F(Control, ChangesTakeEffectFromTheNextCall) {
    const std::string text = "\xC3\xA4";
    char buf[16];
    auto convert = [&] {
        const char* in = text.data();
        size_t inleft = text.size();
        char* out = buf;
        size_t outleft = sizeof buf;
        _icv_iconv(h, &in, &inleft, &out, &outleft);
        return std::string(buf, out);
    };
    EXPECT_EQ(convert(), "?");
    request(ICVCTL_SET_DISCARD, 1);
    EXPECT_EQ(convert(), "");
    // SET_FLAGS replaces the whole word, so the discard bits set above are gone and the two bytes
    // come out as hex instead of vanishing.
    request(ICVCTL_SET_FLAGS, GEN_NON_ID_REPLACE_HEX);
    EXPECT_EQ(convert(), "NI--C3NI--A4");
}

}  // namespace
