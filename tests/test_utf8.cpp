// The UTF-8 reader, writer and the descriptor's small operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "encodings/UTF-8.h"

using namespace hkconv;

namespace {

using bytes = std::vector<unsigned char>;

// What one call leaves behind. The output word is kept even when the call fails, so a case can
// also check that a refused sequence wrote nothing to it.
struct read_result {
    size_t len;
    int status;
    uint32_t value;
};

// Each call gets a zeroed state because read_utf8_char asserts that _errno is 0 on entry. The word
// is preloaded with 0xDEADBEEF, which is above 0x7FFFFFFF, the largest value six bytes can carry,
// so no decoded character can be mistaken for an untouched word. The input must not be empty,
// since a length of 0 also trips the assertion.
read_result read(const bytes& in) {
    generic_iconv_state st{};
    uint32_t value = 0xDEADBEEF;
    const size_t len = read_utf8_char(&st, in.data(), in.size(), &value);
    return {len, st._errno, value};
}

// For an invalid sequence, len is the number of bytes the reader reports as belonging to it. For a
// sequence cut off by the end of input it is 0.
struct read_case {
    bytes in;
    size_t len;
    int status;
    uint32_t value;  // 0xDEADBEEF: the caller's word is not written
};

class Utf8Read : public testing::TestWithParam<read_case> {};

TEST_P(Utf8Read, GivesLengthStatusAndValue) {
    const read_case& c = GetParam();
    const read_result r = read(c.in);
    EXPECT_EQ(r.len, c.len);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.value, c.value);
}

// Must stay equal to the number that read() preloads, or the cases expecting no write would fail.
constexpr uint32_t untouched = 0xDEADBEEF;

// The first case supplies two bytes and expects length 1, so the reader must stop after one
// character. As a worked value, E2 82 AC gives 2 << 12 | 2 << 6 | 0x2C = 0x20AC.
INSTANTIATE_TEST_SUITE_P(
    Valid, Utf8Read,
    testing::Values(read_case{{0x41, 0x42}, 1, 0, 0x41}, read_case{{0x00}, 1, 0, 0},
                    read_case{{0xC3, 0xA4}, 2, 0, 0xE4}, read_case{{0xE2, 0x82, 0xAC}, 3, 0, 0x20AC},
                    read_case{{0xF0, 0x9F, 0x98, 0x80}, 4, 0, 0x1F600},
                    read_case{{0xF8, 0x88, 0x80, 0x80, 0x80}, 5, 0, 0x200000},
                    read_case{{0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, 6, 0, 0x4000000},
                    read_case{{0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}, 6, 0, 0x7FFFFFFF},
                    // Surrogates, noncharacters and values above U+10FFFF are read;
                    // they find no counterpart later.
                    read_case{{0xED, 0xA0, 0x80}, 3, 0, 0xD800},
                    read_case{{0xEF, 0xBF, 0xBF}, 3, 0, 0xFFFF},
                    read_case{{0xF4, 0x90, 0x80, 0x80}, 4, 0, 0x110000},
                    read_case{{0xF7, 0xBF, 0xBF, 0xBF}, 4, 0, 0x1FFFFF},
                    // The shortest forms at each length boundary.
                    read_case{{0xE0, 0xA0, 0x80}, 3, 0, 0x800},
                    read_case{{0xF0, 0x90, 0x80, 0x80}, 4, 0, 0x10000}));

// C0 and C1 could only begin two-byte forms of values below 0x80, so they are refused alone with
// length 1, whatever follows. In E2 82 41 the lead and one continuation byte are good and 0x41
// breaks the sequence, which makes the length 3.
INSTANTIATE_TEST_SUITE_P(
    Invalid, Utf8Read,
    testing::Values(read_case{{0xC0, 0x80}, 1, EILSEQ, untouched},
                    read_case{{0xC1, 0xBF}, 1, EILSEQ, untouched},
                    read_case{{0x80}, 1, EILSEQ, untouched}, read_case{{0xBF}, 1, EILSEQ, untouched},
                    read_case{{0xFE}, 1, EILSEQ, untouched}, read_case{{0xFF}, 1, EILSEQ, untouched},
                    // The byte that breaks a sequence belongs to it.
                    read_case{{0xC3, 0x41}, 2, EILSEQ, untouched},
                    read_case{{0xE2, 0x41, 0x41}, 2, EILSEQ, untouched},
                    read_case{{0xE2, 0x82, 0x41}, 3, EILSEQ, untouched},
                    read_case{{0xF0, 0x9F, 0x98, 0xC3}, 4, EILSEQ, untouched},
                    read_case{{0xFC, 0x84, 0x80, 0x80, 0x80, 0x41}, 6, EILSEQ, untouched}));

// A value that has a shorter form is refused whole, so that "/" or NUL
// cannot slip past a UTF-8 check.
INSTANTIATE_TEST_SUITE_P(
    Overlong, Utf8Read,
    testing::Values(read_case{{0xE0, 0x80, 0xAF}, 3, EILSEQ, untouched},
                    read_case{{0xE0, 0x80, 0x80}, 3, EILSEQ, untouched},
                    read_case{{0xE0, 0x9F, 0xBF}, 3, EILSEQ, untouched},
                    read_case{{0xF0, 0x80, 0x80, 0x80}, 4, EILSEQ, untouched},
                    read_case{{0xF0, 0x8F, 0xBF, 0xBF}, 4, EILSEQ, untouched},
                    read_case{{0xF8, 0x80, 0x80, 0x80, 0x80}, 5, EILSEQ, untouched},
                    read_case{{0xF8, 0x87, 0xBF, 0xBF, 0xBF}, 5, EILSEQ, untouched},
                    read_case{{0xFC, 0x80, 0x80, 0x80, 0x80, 0xAF}, 6, EILSEQ, untouched},
                    read_case{{0xFC, 0x83, 0xBF, 0xBF, 0xBF, 0xBF}, 6, EILSEQ, untouched}));

// Running out of input is reported before an overlong form is. E0 80 can no longer become a valid
// character, yet with its third byte absent it gives EINVAL and length 0, while the complete E0 80
// 80 above gives EILSEQ and length 3.
INSTANTIATE_TEST_SUITE_P(
    CutOff, Utf8Read,
    testing::Values(read_case{{0xC3}, 0, EINVAL, untouched},
                    read_case{{0xE2, 0x82}, 0, EINVAL, untouched},
                    read_case{{0xF8, 0x88, 0x80}, 0, EINVAL, untouched},
                    read_case{{0xFC, 0x84, 0x80, 0x80, 0x80}, 0, EINVAL, untouched},
                    read_case{{0xE0, 0x80}, 0, EINVAL, untouched}));

TEST(Utf8LeadTable, ClassifiesEveryByte) {
    for (int b = 0; b < 256; ++b) {
        // Bytes that cannot start a character map to -2: the continuation bytes 80 to BF, then C0
        // and C1, and finally FE and FF. The other entries are the full sequence length, lead byte
        // included.
        const int expected = b < 0x80 ? 1 : b < 0xC2 ? -2 : b < 0xE0 ? 2 : b < 0xF0 ? 3
                           : b < 0xF8 ? 4 : b < 0xFC ? 5 : b < 0xFE ? 6 : -2;
        EXPECT_EQ(number_of_bytes_in_utf8_char[b], expected) << "byte " << b;
    }
}

// The third byte really is in memory behind the two that are given. A reader that ignored the
// count would return 3 and store 0x20AC instead of stopping with EINVAL.
TEST(Utf8Read, NeverLooksPastTheBytesGiven) {
    // Only the first two bytes are given; a third would complete the character.
    const unsigned char in[] = {0xE2, 0x82, 0xAC};
    generic_iconv_state st{};
    uint32_t value = untouched;
    EXPECT_EQ(read_utf8_char(&st, in, 2, &value), 0u);
    EXPECT_EQ(st._errno, EINVAL);
    EXPECT_EQ(value, untouched);
}

// Death tests run their statement in a child process, so st stays usable in this one. They need
// assert to be active; in a build with NDEBUG nothing would die and the test would fail.
TEST(Utf8Read, PreconditionsAreAsserted) {
    generic_iconv_state st{};
    uint32_t value;
    const unsigned char in[] = {0x41};
    EXPECT_DEATH(read_utf8_char(&st, in, 0, &value),
                 "read_utf8_char: Assertion `st != NULL && inbuf != NULL && inbytesleft != 0 && "
                 "st->_errno == 0' failed");
    // The length is now 1, so the leftover status is the only condition that can fail. It stays
    // set for the read_utf8_wchar call below, whose assertion has no status condition and dies on
    // the null input instead.
    st._errno = EILSEQ;
    EXPECT_DEATH(read_utf8_char(&st, in, 1, &value), "read_utf8_char: Assertion");
    EXPECT_DEATH(read_utf8_wchar(&st, nullptr, 1, &value),
                 "read_utf8_wchar: Assertion `st != NULL && inbuf != NULL && inbytesleft != 0' "
                 "failed");
}

struct write_case {
    uint32_t value;
    bytes out;
};

class Utf8Write : public testing::TestWithParam<write_case> {};

TEST_P(Utf8Write, WritesTheShortestForm) {
    const write_case& c = GetParam();
    generic_iconv_state st{};
    // Eight bytes exceed the longest form of six, so lack of room can never be the reason for a
    // wrong result here.
    unsigned char out[8] = {};
    const int n = output_utf8_char(&st, c.value, out, sizeof out);
    // This has to be a fatal check, because n is used as a range length and as an input size
    // below.
    ASSERT_EQ(n, static_cast<int>(c.out.size()));
    EXPECT_EQ(bytes(out, out + n), c.out);
    EXPECT_EQ(st._errno, 0);
    // The form read back gives the value.
    uint32_t back = 0;
    EXPECT_EQ(read_utf8_char(&st, out, static_cast<size_t>(n), &back), static_cast<size_t>(n));
    EXPECT_EQ(back, c.value);
}

// The values sit in pairs on both sides of each length change, such as 0x7FF with two bytes and
// 0x800 with three. For 0x800 the top four bits are 0, giving E0, the middle six are 0x20, giving
// A0, and the last six are 0, giving 80.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, Utf8Write,
    testing::Values(write_case{0x7F, {0x7F}}, write_case{0x80, {0xC2, 0x80}},
                    write_case{0x7FF, {0xDF, 0xBF}}, write_case{0x800, {0xE0, 0xA0, 0x80}},
                    write_case{0xFFFF, {0xEF, 0xBF, 0xBF}},
                    write_case{0x10000, {0xF0, 0x90, 0x80, 0x80}},
                    write_case{0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
                    write_case{0x1FFFFF, {0xF7, 0xBF, 0xBF, 0xBF}},
                    write_case{0x200000, {0xF8, 0x88, 0x80, 0x80, 0x80}},
                    write_case{0x3FFFFFF, {0xFB, 0xBF, 0xBF, 0xBF, 0xBF}},
                    write_case{0x4000000, {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}},
                    write_case{0x7FFFFFFF, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
                    write_case{0xD800, {0xED, 0xA0, 0x80}}));

// 0x20AC needs three bytes. With room for two the writer must return 0 and leave even the bytes
// that would fit unchanged, so a caller can retry with more room without undoing anything.
TEST(Utf8Write, WritesAllOrNothing) {
    generic_iconv_state st{};
    unsigned char out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(output_utf8_char(&st, 0x20AC, out, 2), 0);
    EXPECT_EQ(st._errno, E2BIG);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(out[1], 0xAA);
    st._errno = 0;
    EXPECT_EQ(output_utf8_char(&st, 0x20AC, out, 3), 3);
    EXPECT_EQ(bytes(out, out + 3), (bytes{0xE2, 0x82, 0xAC}));
}

// Six bytes carry 1 + 5 * 6 = 31 bits, so 0x80000000 is the first value without a form. The return
// value is 0 here as it is when room runs out; only _errno tells the two apart.
TEST(Utf8Write, ValuesWithoutAFormWriteNothingAndSetNoStatus) {
    for (uint32_t v : {0x80000000u, 0xFFFFFFFFu}) {
        generic_iconv_state st{};
        unsigned char out[8] = {0xAA};
        EXPECT_EQ(output_utf8_char(&st, v, out, sizeof out), 0);
        EXPECT_EQ(st._errno, 0);
        EXPECT_EQ(out[0], 0xAA);
    }
}

TEST(Utf8Wide, ReadsAndWritesNativeWords) {
    generic_iconv_state st{};
    uint32_t value = untouched;
    const uint32_t words[] = {0xFFFD, 0xFFFFFFFF, 0xFFFE, 0xFFFF};
    const auto* in = reinterpret_cast<const unsigned char*>(words);
    EXPECT_EQ(read_utf8_wchar(&st, in, 4, &value), 4u);
    EXPECT_EQ(value, 0xFFFDu);
    EXPECT_EQ(read_utf8_wchar(&st, in + 4, 4, &value), 4u);
    EXPECT_EQ(value, 0xFFFFFFFFu);
    // FFFE and FFFF are refused but still report four bytes. A fresh state for each keeps the
    // status of the first from passing for that of the second.
    for (int i : {2, 3}) {
        generic_iconv_state fresh{};
        value = untouched;
        EXPECT_EQ(read_utf8_wchar(&fresh, in + 4 * i, 4, &value), 4u);
        EXPECT_EQ(fresh._errno, EILSEQ);
        EXPECT_EQ(value, untouched);
    }
    // A partial word returns the bytes that were left, here 3, together with EINVAL, whereas
    // read_utf8_char returns 0 for input that is cut off.
    generic_iconv_state cut{};
    EXPECT_EQ(read_utf8_wchar(&cut, in, 3, &value), 3u);
    EXPECT_EQ(cut._errno, EINVAL);

    generic_iconv_state w{};
    unsigned char out[4] = {};
    EXPECT_EQ(output_utf8_wchar(&w, 0x12345678, out, 3), 0);
    EXPECT_EQ(w._errno, E2BIG);
    w._errno = 0;
    EXPECT_EQ(output_utf8_wchar(&w, 0x12345678, out, 4), 4);
    uint32_t written;
    std::memcpy(&written, out, 4);
    EXPECT_EQ(written, 0x12345678u);
}

TEST(Utf8Conversions, AreIdentitiesExceptTheNoCharacterMark) {
    uint32_t ucs4[1] = {untouched};
    unsigned len = 0;
    EXPECT_EQ(dummy_inc_to_ucs4(ucs4, &len, 0xFFFFFFFF), -1);
    EXPECT_EQ(ucs4[0], untouched);
    EXPECT_EQ(dummy_inc_to_ucs4(ucs4, &len, 0x7FFFFFFF), 4);
    EXPECT_EQ(ucs4[0], 0x7FFFFFFFu);
    EXPECT_EQ(len, 4u);
    uint32_t inc = 0;
    // The length argument counts bytes, not words: 4 takes just the first of the two words, and 8
    // trips the assertion below.
    const uint32_t two[2] = {0x4E00, 0x41};
    EXPECT_EQ(dummy_ucs4_to_inc(&inc, two, 4), 4);
    EXPECT_EQ(inc, 0x4E00u);
    EXPECT_DEATH(dummy_ucs4_to_inc(&inc, two, 8),
                 "dummy_ucs4_to_inc: Assertion `ucs4_len == sizeof\\(unsigned\\)' failed");
}

// The rejected codes include the direct neighbours of each digit range. 0x130 and 0x10041 end in
// the bytes 0x30 and 0x41, so a lookup on the low byte alone would wrongly accept them as digits.
TEST(Utf8HexDigits, TakeOnlyTheAsciiDigitsOfTheWholeCode) {
    const std::pair<uint32_t, int> cases[] = {
        {0x30, 0},  {0x39, 9},  {0x41, 10}, {0x61, 10}, {0x46, 15}, {0x66, 15},  {0x47, -1},
        {0x67, -1}, {0x40, -1}, {0x60, -1}, {0x2F, -1}, {0x3A, -1}, {0x130, -1}, {0x10041, -1}};
    for (auto [code, value] : cases) EXPECT_EQ(ascii_hex_to_int(code), value) << code;
}

TEST(Utf8PrivateData, IsCreatedOnceAndReusedInPlace) {
    void* block = nullptr;
    EXPECT_EQ(init_unicode_udata(&block), 1);
    ASSERT_NE(block, nullptr);
    // All bits are set so that the second call shows exactly what it resets: the low 12 bits are
    // cleared, the upper 20 survive and the block stays at the same address.
    static_cast<uint32_t*>(block)[0] = 0xFFFFFFFF;
    void* const first = block;
    EXPECT_EQ(init_unicode_udata(&block), 1);
    EXPECT_EQ(block, first);
    EXPECT_EQ(static_cast<uint32_t*>(block)[0], 0xFFFFF000u);
    std::free(block);
}

TEST(Utf8Descriptor, HasTheReplacementAndPrefixes) {
    EXPECT_EQ(utf8_desc.non_id_chars[0], 0xFFFDu);
    // Lengths in the descriptor are in bytes, so 4 means one 32-bit word. Likewise the 16 bytes
    // compared below are four words, one for each prefix character.
    EXPECT_EQ(utf8_desc.non_id_chars_len, 4u);
    const uint32_t ni[4] = {0x4E, 0x49, 0x2D, 0x2D};
    const uint32_t il[4] = {0x49, 0x4C, 0x2D, 0x2D};
    EXPECT_EQ(std::memcmp(utf8_desc.non_id_prefix, ni, 16), 0);
    EXPECT_EQ(std::memcmp(utf8_desc.illegal_prefix, il, 16), 0);
    EXPECT_EQ(utf8_desc.mark_udata, nullptr);
    EXPECT_EQ(utf8_desc.rewind_udata, nullptr);
    EXPECT_EQ(utf8_desc.output_reset, nullptr);
}

}  // namespace
