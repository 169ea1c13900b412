// The zh_HK.BIG5HK dense wide-character code: bytes to value and back.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "encodings/BIG5-HKSCS2008_dense.h"

namespace {

// Neither 0 nor EILSEQ, so a call that clears errno shows up as surely as one that sets it.
constexpr int errno_sentinel = 12345;
constexpr wchar_t value_untouched = 0x7EADBEEF;

// Rows with a NUL among the bytes must build the string with a length, as a plain literal would
// end at the NUL.
struct to_value_case {
    std::string bytes;  // the bytes given; count below may be less
    size_t count;
    int result;
    wchar_t value;  // value_untouched: nothing stored
    int err;        // errno_sentinel: errno untouched
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the case type.
void PrintTo(const to_value_case& c, std::ostream* os) {
    *os << "bytes";
    // Going through unsigned char keeps 0x81 from printing as ffffff81 where char is signed.
    for (unsigned char b : c.bytes) *os << ' ' << std::hex << unsigned{b};
    *os << " count " << std::dec << c.count;
}

class DenseToValue : public testing::TestWithParam<to_value_case> {};

TEST_P(DenseToValue, GivesResultValueAndErrno) {
    const to_value_case& c = GetParam();
    wchar_t value = value_untouched;
    errno = errno_sentinel;
    const int r = __mbtowc_dense_big5hk(nullptr, &value, c.bytes.data(), c.count);
    // Saved before the expectations run, as they may change errno themselves.
    const int err = errno;
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(err, c.err);
}

// A NUL byte gives result 0 but still stores the value 0. With a count of 0 the result is -1 and
// errno stays as it was.
INSTANTIATE_TEST_SUITE_P(
    SingleBytes, DenseToValue,
    testing::Values(to_value_case{std::string(1, '\0'), 1, 0, 0, errno_sentinel},
                    to_value_case{"A", 1, 1, 0x41, errno_sentinel},
                    to_value_case{"\x7F", 1, 1, 0x7F, errno_sentinel},
                    to_value_case{"A", 0, -1, value_untouched, errno_sentinel}));

// The value is 0x100 + (lead - 0x81) * 157 + the trail's position among the 157 valid ones. Trails
// 0x40 to 0x7E take positions 0 to 62 and 0xA1 to 0xFE take 63 to 156, so 81 7E and 81 A1 are
// neighbours. For A4 A1 that is 0x100 + 35 * 157 + 63 = 0x16B6.
INSTANTIATE_TEST_SUITE_P(
    DoubleBytes, DenseToValue,
    testing::Values(to_value_case{"\x81\x40", 2, 2, 0x100, errno_sentinel},
                    to_value_case{"\x81\x7E", 2, 2, 0x13E, errno_sentinel},
                    to_value_case{"\x81\xA1", 2, 2, 0x13F, errno_sentinel},
                    to_value_case{"\x81\xFE", 2, 2, 0x19C, errno_sentinel},
                    to_value_case{"\x82\x40", 2, 2, 0x19D, errno_sentinel},
                    to_value_case{"\xA4\x40", 2, 2, 0x1677, errno_sentinel},
                    to_value_case{"\xA4\xA1", 2, 2, 0x16B6, errno_sentinel},
                    to_value_case{"\xFE\x40", 2, 2, 0x4DA9, errno_sentinel},
                    to_value_case{"\xFE\xFE", 2, 2, 0x4E45, errno_sentinel},
                    to_value_case{"\xA4\x40\x41\x42\x43", 5, 2, 0x1677, errno_sentinel}));

// Errno left untouched is what tells an unfinished character from an invalid one, as both return
// -1. The second row has its trail byte in memory, but the count of 1 excludes it.
INSTANTIATE_TEST_SUITE_P(
    Incomplete, DenseToValue,
    testing::Values(to_value_case{"\x81", 1, -1, value_untouched, errno_sentinel},
                    to_value_case{"\x81\x40", 1, -1, value_untouched, errno_sentinel}));

// A lead of 0x80 or 0xFF is refused even with a count of 1, so the lead has to be judged before
// the missing trail is.
INSTANTIATE_TEST_SUITE_P(
    Invalid, DenseToValue,
    testing::Values(to_value_case{"\x80\x40", 2, -1, value_untouched, EILSEQ},
                    to_value_case{"\xFF\x40", 2, -1, value_untouched, EILSEQ},
                    to_value_case{"\x80\x40", 1, -1, value_untouched, EILSEQ},
                    to_value_case{"\xFF\x40", 1, -1, value_untouched, EILSEQ},
                    to_value_case{"\x81\x3F", 2, -1, value_untouched, EILSEQ},
                    to_value_case{"\x81\x7F", 2, -1, value_untouched, EILSEQ},
                    to_value_case{"\x81\xA0", 2, -1, value_untouched, EILSEQ},
                    to_value_case{"\x81\xFF", 2, -1, value_untouched, EILSEQ},
                    to_value_case{std::string("\x81\0", 2), 2, -1, value_untouched, EILSEQ}));

TEST(DenseToValueNullPointers, NullBytesReportNoShiftStates) {
    wchar_t value = value_untouched;
    errno = errno_sentinel;
    // A null byte pointer asks whether the code has shift states, and 0 says it has none; the
    // count of 2 plays no part.
    EXPECT_EQ(__mbtowc_dense_big5hk(nullptr, &value, nullptr, 2), 0);
    EXPECT_EQ(value, value_untouched);
    EXPECT_EQ(errno, errno_sentinel);
}

TEST(DenseToValueNullPointers, NullValueOnlyMeasures) {
    errno = errno_sentinel;
    EXPECT_EQ(__mbtowc_dense_big5hk(nullptr, nullptr, "\x81\x40", 2), 2);
    EXPECT_EQ(__mbtowc_dense_big5hk(nullptr, nullptr, "A", 1), 1);
    EXPECT_EQ(errno, errno_sentinel);
    // Comes last because it sets errno, which the check above needs untouched.
    EXPECT_EQ(__mbtowc_dense_big5hk(nullptr, nullptr, "\x81\x7F", 2), -1);
    EXPECT_EQ(errno, EILSEQ);
}

struct to_bytes_case {
    wchar_t value;
    int result;
    std::string bytes;  // what stands in the buffer's first two places
};

void PrintTo(const to_bytes_case& c, std::ostream* os) {
    *os << "value 0x" << std::hex << static_cast<long>(c.value);
}

class DenseToBytes : public testing::TestWithParam<to_bytes_case> {};

// "##" marks places that must stay unwritten.
TEST_P(DenseToBytes, WritesBytesAndLeavesErrno) {
    const to_bytes_case& c = GetParam();
    char buf[2] = {'#', '#'};
    errno = errno_sentinel;
    const int r = __wctomb_dense_big5hk(nullptr, buf, c.value);
    const int err = errno;
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(std::string(buf, 2), c.bytes);
    EXPECT_EQ(err, errno_sentinel);
}

// Value 0 writes a NUL byte and returns 1, unlike the other direction, where a NUL byte gives 0.
INSTANTIATE_TEST_SUITE_P(
    Valid, DenseToBytes,
    testing::Values(to_bytes_case{0, 1, std::string("\0#", 2)}, to_bytes_case{0x41, 1, "A#"},
                    to_bytes_case{0x7F, 1, "\x7F#"}, to_bytes_case{0x100, 2, "\x81\x40"},
                    to_bytes_case{0x13E, 2, "\x81\x7E"}, to_bytes_case{0x13F, 2, "\x81\xA1"},
                    to_bytes_case{0x19C, 2, "\x81\xFE"}, to_bytes_case{0x19D, 2, "\x82\x40"},
                    to_bytes_case{0x1677, 2, "\xA4\x40"}, to_bytes_case{0x4DA9, 2, "\xFE\x40"},
                    to_bytes_case{0x4E45, 2, "\xFE\xFE"}));

// 0x80 to 0xFF is a gap between the single bytes and the first pair, and 0x4E46 is one past FE FE.
// The last two rows catch a range check that forgets negative values where wchar_t is signed.
INSTANTIATE_TEST_SUITE_P(
    WithoutBytes, DenseToBytes,
    testing::Values(to_bytes_case{0x80, -1, "##"}, to_bytes_case{0xFF, -1, "##"},
                    to_bytes_case{0x4E46, -1, "##"}, to_bytes_case{-1, -1, "##"},
                    to_bytes_case{static_cast<wchar_t>(0x80000000u), -1, "##"}));

TEST(DenseToBytesNullPointer, ReportsNoShiftStates) {
    errno = errno_sentinel;
    EXPECT_EQ(__wctomb_dense_big5hk(nullptr, nullptr, 0x100), 0);
    EXPECT_EQ(errno, errno_sentinel);
}

bool is_trail(int b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE); }

// Every lead and trail pair is numbered in order from 0x100 without gaps,
// and each value goes back to its own two bytes.
TEST(DenseRoundTrip, EveryLeadAndTrailByteNumberedInOrderAndBack) {
    wchar_t expected = 0x100;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            if (!is_trail(trail)) continue;
            const char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
            wchar_t value = 0;
            // ASSERT rather than EXPECT, since a single gap in the numbering would make the later
            // pairs fail as well.
            ASSERT_EQ(__mbtowc_dense_big5hk(nullptr, &value, in, 2), 2) << lead << ' ' << trail;
            ASSERT_EQ(value, expected) << lead << ' ' << trail;
            char out[2] = {0, 0};
            ASSERT_EQ(__wctomb_dense_big5hk(nullptr, out, value), 2);
            ASSERT_EQ(std::string(out, 2), std::string(in, 2));
            ++expected;
        }
    }
    // 126 leads times 157 trails is 19782 (0x4D46); adding 0x100 gives one past the last value,
    // 0x4E45.
    EXPECT_EQ(expected, 0x4E46);
}

TEST(DenseRoundTrip, EveryTrailOutsideTheRangesIsInvalid) {
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0; trail <= 0xFF; ++trail) {
            if (is_trail(trail)) continue;
            const char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
            // Set anew for each pair, or the EILSEQ left by the previous one would satisfy the
            // check.
            errno = errno_sentinel;
            ASSERT_EQ(__mbtowc_dense_big5hk(nullptr, nullptr, in, 2), -1) << lead << ' ' << trail;
            ASSERT_EQ(errno, EILSEQ);
        }
    }
}

}  // namespace
