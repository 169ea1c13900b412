// The BIG5-HKSCS codec: its descriptor, reading and writing bytes and dense
// wide characters, the private codes of the composed characters, the table
// search and the assertions that guard its invariants.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/BIG5-HKSCS2008_dense.h"

using namespace hkconv;

namespace {

using bytes = std::vector<unsigned char>;
// Sentinel stored in an output word before a call. Finding it again afterwards proves that the
// call left the word alone; no case expects it as a converted code.
constexpr uint32_t untouched = 0xDEADBEEF;

// Trail bytes lie in two ranges, 0x40 to 0x7E (63 values) and 0xA1 to 0xFE (94 values), 157
// together. The loops over all pairs rely on this test to tell characters from invalid sequences,
// and 157 is also the row length behind the dense wide values below.
bool is_trail(int b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE); }

// --- descriptor ------------------------------------------------------------

TEST(Big5Descriptor, ReplacementIsQuestionMarkAndPrefixesSpellNiAndIl) {
    const encoding_desc& d = big5hk2008_desc;
    // Lengths in the descriptor are bytes, not elements: 4 is one 32-bit code and 16 is a prefix
    // of four. The length checks are ASSERTs because the comparisons after them read that much
    // memory.
    ASSERT_EQ(d.non_id_chars_len, 4u);
    EXPECT_EQ(d.non_id_chars[0], 0x3Fu);
    const uint32_t ni[4] = {'N', 'I', '-', '-'};
    const uint32_t il[4] = {'I', 'L', '-', '-'};
    ASSERT_EQ(d.non_id_prefix_len, 16u);
    ASSERT_EQ(d.illegal_prefix_len, 16u);
    EXPECT_EQ(std::memcmp(d.non_id_prefix, ni, 16), 0);
    EXPECT_EQ(std::memcmp(d.illegal_prefix, il, 16), 0);
}

// The codec keeps nothing between calls, so the descriptor has no hooks to create, mark or rewind
// private data, and no bytes to send when the output is reset. A codec change that adds state has
// to change these expectations.
TEST(Big5Descriptor, KeepsNoPrivateDataAndWritesNothingAtReset) {
    const encoding_desc& d = big5hk2008_desc;
    EXPECT_EQ(d.init_udata, nullptr);
    EXPECT_EQ(d.mark_udata, nullptr);
    EXPECT_EQ(d.rewind_udata, nullptr);
    EXPECT_EQ(d.output_reset, nullptr);
}

TEST(Big5Descriptor, OperationsAreTheEncodings) {
    const encoding_desc& d = big5hk2008_desc;
    EXPECT_EQ(d.read_char, &read_big5hk2008_char);
    EXPECT_EQ(d.read_wchar, &read_big5hk2008_wchar);
    EXPECT_EQ(d.output_char, &output_big5hk2008_char);
    EXPECT_EQ(d.output_wchar, &output_big5hk2008_wchar);
    EXPECT_EQ(d.inc_to_ucs4, &big5hk2008_inc_to_ucs4);
    EXPECT_EQ(d.ucs4_to_inc, &ucs4_to_big5hk2008_inc);
    // Only presence is checked here, since the digit function has no public name to compare with;
    // its results are tested below through the same pointer.
    ASSERT_NE(d.hex_to_int, nullptr);
}

// The argument is a full 32-bit code, not a byte. 0x130 and 0xffff0030 both end in the byte of
// '0', and 0xA441 ends in that of 'A', so a function that looked at the low byte alone would
// answer 0 or 10 where -1 is due. The characters '/', ':', '@', 'G', '`' and 'g' sit directly
// outside the three digit ranges.
TEST(Big5Descriptor, HexDigitsCompareTheWholeCode) {
    const struct {
        uint32_t c;
        int value;
    } cases[] = {{'0', 0},  {'9', 9},   {'A', 10},  {'F', 15},  {'a', 10},      {'f', 15},
                 {'/', -1}, {':', -1},  {'@', -1},  {'G', -1},  {'`', -1},      {'g', -1},
                 {0, -1},   {0x130, -1}, {0xA441, -1}, {0xffff0030, -1}};
    for (const auto& c : cases) EXPECT_EQ(big5hk2008_desc.hex_to_int(c.c), c.value) << c.c;
}

// --- table search ----------------------------------------------------------

struct search_case {
    // Rows must be in ascending unsigned order of their first member, as for any binary search.
    // Equal keys are allowed.
    std::vector<code_pair> table;
    uint32_t key;
    // Row number of the match, or -1 when the key is absent.
    int index;
};

class Binsearch : public testing::TestWithParam<search_case> {};

TEST_P(Binsearch, FindsTheFirstMatchingRowItProbes) {
    const search_case& c = GetParam();
    EXPECT_EQ(binsearch(c.key, c.table.data(), static_cast<int>(c.table.size())), c.index);
}

// Each key fills four rows, so several answers would be correct matches. Expecting one exact row
// pins the order of probes, and a change in how the middle is rounded shows up as a different
// index.
const std::vector<code_pair> eight_halves = {{1, 10}, {1, 11}, {1, 12}, {1, 13},
                                             {2, 20}, {2, 21}, {2, 22}, {2, 23}};
// This table is in order only when keys compare as unsigned. Taken as signed numbers, 0x80000000
// and the codes above it would be negative and come before 0x41, and the search would turn the
// wrong way.
const std::vector<code_pair> with_private = {{0x41, 1}, {0x7FFFFFFF, 2}, {0x80000000, 3},
                                             {0xffff0000, 4}, {0xffff0003, 5}};

INSTANTIATE_TEST_SUITE_P(
    Cases, Binsearch,
    testing::Values(
        search_case{{}, 1, -1}, search_case{{{5, 0}}, 5, 0}, search_case{{{5, 0}}, 4, -1},
        search_case{{{5, 0}}, 6, -1},
        // mid = lo + (hi - lo) / 2 rounds down: 1 is first probed at 3, 2 at 5.
        search_case{eight_halves, 1, 3}, search_case{eight_halves, 2, 5},
        search_case{eight_halves, 0, -1}, search_case{eight_halves, 3, -1},
        // Keys compare unsigned: private codes are the largest.
        search_case{with_private, 0xffff0003, 4}, search_case{with_private, 0xffff0000, 3},
        search_case{with_private, 0x80000000, 2}, search_case{with_private, 0x41, 0},
        search_case{with_private, 0xffff0001, -1}, search_case{with_private, 0xffffffff, -1}));

// The one row has the key that is searched for, so a result of -1 can only come from the count.
// The last call, with a count of 1, shows that the row does match once it may be looked at.
TEST(BinsearchRows, CountOfZeroOrLessFindsNothing) {
    const code_pair row[1] = {{0, 0}};
    EXPECT_EQ(binsearch(0, row, 0), -1);
    EXPECT_EQ(binsearch(0, row, -1), -1);
    EXPECT_EQ(binsearch(0, row, 1), 0);
}

// --- splitting and packing internal codes ----------------------------------

struct split_case {
    // The internal code is its bytes read as one big-endian number. The number of bytes is the
    // least that holds the value, except that 0 still takes one byte: 0x100 gives 01 00, and
    // 0x10000 gives 01 00 00.
    uint32_t inc;
    bytes mb;
};

class IncToMb : public testing::TestWithParam<split_case> {};

TEST_P(IncToMb, StoresBytesHighFirstAndPacksBack) {
    const split_case& c = GetParam();
    unsigned char mb[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // A wrong length to start with, so that the comparison holds only if inc_to_mb stores the
    // length itself. The buffer's 0xEE filling does the same for the bytes.
    size_t len = 99;
    inc_to_mb(mb, &len, c.inc);
    EXPECT_EQ(bytes(mb, mb + len), c.mb);
    uint32_t back = untouched;
    mb_to_inc(mb, len, &back);
    EXPECT_EQ(back, c.inc);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IncToMb,
    testing::Values(split_case{0, {0x00}}, split_case{0x41, {0x41}}, split_case{0xFF, {0xFF}},
                    split_case{0xA440, {0xA4, 0x40}}, split_case{0x100, {0x01, 0x00}},
                    split_case{0x10000, {0x01, 0x00, 0x00}},
                    split_case{0x2F9D4, {0x02, 0xF9, 0xD4}},
                    split_case{0xffff0002, {0xFF, 0xFF, 0x00, 0x02}},
                    split_case{0x01000000, {0x01, 0x00, 0x00, 0x00}}));

// With a length of 0 the null pointer is not read, yet the result word is still written: the
// sentinel must give way to 0.
TEST(MbToInc, NoBytesPackToZero) {
    uint32_t inc = untouched;
    mb_to_inc(nullptr, 0, &inc);
    EXPECT_EQ(inc, 0u);
}

// --- reading bytes ---------------------------------------------------------

struct read_case {
    bytes in;
    // Bytes the reader consumed. It is 0 only for an incomplete character, so that the caller
    // keeps the bytes and offers them again with more input.
    size_t len;
    int status;
    uint32_t value;  // untouched: the caller's word is not written
};

// GoogleTest calls this to describe a failing case; the bytes in hex are easier to read than its
// dump of the struct.
void PrintTo(const read_case& c, std::ostream* os) {
    for (unsigned char b : c.in) *os << std::hex << unsigned{b} << ' ';
}

class Big5Read : public testing::TestWithParam<read_case> {};

TEST_P(Big5Read, GivesLengthStatusAndCode) {
    const read_case& c = GetParam();
    // Value-initialising the state makes _errno 0, which the reader demands on entry; the
    // assertion tests at the end show the call stopping otherwise.
    generic_iconv_state st{};
    uint32_t value = untouched;
    EXPECT_EQ(read_big5hk2008_char(&st, c.in.data(), c.in.size(), &value), c.len);
    EXPECT_EQ(st._errno, c.status);
    EXPECT_EQ(value, c.value);
}

// The reader takes one character and ignores what follows: 7F A4 consumes one byte although A4
// could start a character, and A4 40 A4 consumes two. 88 66 lies among the composed codes but has
// a plain code of its own.
INSTANTIATE_TEST_SUITE_P(
    Valid, Big5Read,
    testing::Values(read_case{{0x41}, 1, 0, 0x41}, read_case{{0x00}, 1, 0, 0},
                    read_case{{0x7F, 0xA4}, 1, 0, 0x7F}, read_case{{0xA4, 0x40}, 2, 0, 0xA440},
                    read_case{{0xFE, 0xFE}, 2, 0, 0xFEFE},
                    read_case{{0x81, 0x40}, 2, 0, 0x8140},  // unassigned, but well formed
                    read_case{{0xA4, 0x40, 0xA4}, 2, 0, 0xA440},
                    read_case{{0x88, 0x66}, 2, 0, 0x8866}));

// These four pairs stand for a letter with a mark, which has no single Unicode value, so the
// reader hands out private codes. In ascending order of Big5 code the private numbers run 2, 3, 0,
// 1; the last digit is therefore not the row in the table searched by Big5 code.
INSTANTIATE_TEST_SUITE_P(
    ComposedCharactersBecomePrivateCodes, Big5Read,
    testing::Values(read_case{{0x88, 0x62}, 2, 0, 0xffff0002},
                    read_case{{0x88, 0x64}, 2, 0, 0xffff0003},
                    read_case{{0x88, 0xA3}, 2, 0, 0xffff0000},
                    read_case{{0x88, 0xA5}, 2, 0, 0xffff0001}));

// How much is consumed depends on which byte is wrong. A bad lead costs one byte, so 80 40 leaves
// the 40 to be read as a letter. A good lead with a bad second byte costs both. The second bytes
// 3F, 7F, A0 and FF are the nearest values outside the trail ranges.
INSTANTIATE_TEST_SUITE_P(
    Invalid, Big5Read,
    testing::Values(read_case{{0x80}, 1, EILSEQ, untouched},
                    read_case{{0xFF}, 1, EILSEQ, untouched},
                    read_case{{0x80, 0x40}, 1, EILSEQ, untouched},
                    read_case{{0xA4, 0x30}, 2, EILSEQ, untouched},
                    read_case{{0xA4, 0x3F}, 2, EILSEQ, untouched},
                    read_case{{0xA4, 0x7F}, 2, EILSEQ, untouched},
                    read_case{{0xA4, 0xA0}, 2, EILSEQ, untouched},
                    read_case{{0xA4, 0xFF}, 2, EILSEQ, untouched},
                    read_case{{0xA4, 0x00}, 2, EILSEQ, untouched}));

// A lone lead byte is not an error in the text. EINVAL with length 0 asks for more input, whereas
// EILSEQ reports a sequence that no further input can mend.
INSTANTIATE_TEST_SUITE_P(Incomplete, Big5Read,
                         testing::Values(read_case{{0xA4}, 0, EINVAL, untouched},
                                         read_case{{0xFE}, 0, EINVAL, untouched}));

TEST(Big5ReadSequence, LeadByteAtTheEndIsReadAgainLater) {
    const bytes in = {0xA4, 0x40, 0xA4};
    generic_iconv_state st{};
    uint32_t value = untouched;
    ASSERT_EQ(read_big5hk2008_char(&st, in.data(), in.size(), &value), 2u);
    EXPECT_EQ(value, 0xA440u);
    value = untouched;
    // Only the last lead byte is offered now. The state is the one from the first call, which
    // still has a clear status, as the reader requires.
    EXPECT_EQ(read_big5hk2008_char(&st, in.data() + 2, 1, &value), 0u);
    EXPECT_EQ(st._errno, EINVAL);
    EXPECT_EQ(value, untouched);
}

// Every pair of a lead byte and a trail byte is one character; every other
// second byte makes the two bytes one invalid sequence.
TEST(Big5ReadAllPairs, EveryLeadWithEverySecondByte) {
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int second = 0; second <= 0xFF; ++second) {
            const unsigned char in[2] = {static_cast<unsigned char>(lead),
                                         static_cast<unsigned char>(second)};
            // A new state for each pair, because an invalid pair leaves EILSEQ behind and the
            // reader would stop on its assertion at the next call.
            generic_iconv_state st{};
            uint32_t value = untouched;
            const size_t len = read_big5hk2008_char(&st, in, 2, &value);
            ASSERT_EQ(len, 2u) << lead << ' ' << second;
            if (!is_trail(second)) {
                ASSERT_EQ(st._errno, EILSEQ) << lead << ' ' << second;
                ASSERT_EQ(value, untouched);
                continue;
            }
            ASSERT_EQ(st._errno, 0);
            // High byte first, as the reader packs them: lead 0xA4 and second byte 0x40 give
            // 0xA440.
            const uint32_t code = static_cast<uint32_t>(lead * 256 + second);
            // The table has four rows, sorted by Big5 code, with the private code as value. As the
            // expectation comes from the codec's own table, this loop shows that it is applied to
            // the right pairs; the composed cases above pin the values.
            const int row = binsearch(code, hkscs2008_pinc_tab, 4);
            ASSERT_EQ(value, row >= 0 ? hkscs2008_pinc_tab[row].value : code);
        }
    }
}

// --- writing bytes ---------------------------------------------------------

struct write_case {
    uint32_t inc;
    // Bytes the writer may use, passed apart from the real buffer size of 4, so that a write
    // beyond the stated room lands in memory the test can inspect.
    size_t room;
    int result;
    int status;
    bytes out;  // the buffer's first two bytes afterwards; 0xEE: unwritten
};

void PrintTo(const write_case& c, std::ostream* os) {
    *os << "inc 0x" << std::hex << c.inc << " room " << std::dec << c.room;
}

class Big5Write : public testing::TestWithParam<write_case> {};

TEST_P(Big5Write, WritesWholeCharacterOrNothing) {
    const write_case& c = GetParam();
    generic_iconv_state st{};
    unsigned char buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(output_big5hk2008_char(&st, c.inc, buf, c.room), c.result);
    EXPECT_EQ(st._errno, c.status);
    EXPECT_EQ(bytes(buf, buf + 2), c.out);
    // No character takes more than two bytes, so the third stays as it was even where the room is
    // 4.
    EXPECT_EQ(buf[2], 0xEE);
}

// Code 0 is an ordinary character and writes one zero byte with result 1; it must not be confused
// with a result of 0, which means nothing was written.
INSTANTIATE_TEST_SUITE_P(
    Fits, Big5Write,
    testing::Values(write_case{0x41, 1, 1, 0, {0x41, 0xEE}}, write_case{0, 1, 1, 0, {0x00, 0xEE}},
                    write_case{0xA440, 2, 2, 0, {0xA4, 0x40}},
                    write_case{0xA440, 4, 2, 0, {0xA4, 0x40}},
                    write_case{0xffff0000, 2, 2, 0, {0x88, 0xA3}},
                    write_case{0xffff0001, 2, 2, 0, {0x88, 0xA5}},
                    write_case{0xffff0002, 2, 2, 0, {0x88, 0x62}},
                    write_case{0xffff0003, 2, 2, 0, {0x88, 0x64}}));

// Room is measured against the Big5 form. A private code is a four-byte number but needs only two
// bytes of room, so 0xffff0002 fails with 1 and fits with 2.
INSTANTIATE_TEST_SUITE_P(
    NoRoom, Big5Write,
    testing::Values(write_case{0x41, 0, 0, E2BIG, {0xEE, 0xEE}},
                    write_case{0xA440, 1, 0, E2BIG, {0xEE, 0xEE}},
                    write_case{0xA440, 0, 0, E2BIG, {0xEE, 0xEE}},
                    write_case{0xffff0002, 1, 0, E2BIG, {0xEE, 0xEE}}));

// A private code other than the four has no Big5 form. It is never used to
// index the private-code table: nothing is written and no status is set,
// which the engine's writer takes as "this string writes nothing".
INSTANTIATE_TEST_SUITE_P(
    UnknownPrivateCodeWritesNothing, Big5Write,
    testing::Values(write_case{0xffff0004, 4, 0, 0, {0xEE, 0xEE}},
                    write_case{0xfffffffe, 4, 0, 0, {0xEE, 0xEE}},
                    write_case{0xffffffff, 4, 0, 0, {0xEE, 0xEE}}));

// The conversion from Unicode refuses these codes as well: it returns 0 and leaves the result word
// alone, so such a code does not become an internal code on this path.
TEST(Big5UnknownPrivateCode, HasNoCounterpartFromUnicode) {
    for (const uint32_t pinc : {0xffff0004u, 0xffff1000u, 0xffffffffu}) {
        uint32_t inc = untouched;
        EXPECT_EQ(ucs4_to_big5hk2008_inc(&inc, &pinc, 4), 0) << std::hex << pinc;
        EXPECT_EQ(inc, untouched);
    }
}

TEST(Big5UnknownPrivateCode, EngineWriterLeavesOutputAsBefore) {
    generic_iconv_state st{};
    st.to_enc = &big5hk2008_desc;
    // 'A' on its own could be written. Beside a code without a form it must not be, because the
    // writer moves the output on for the string as a whole or not at all.
    const uint32_t incs[2] = {0x41, 0xffff0004};
    unsigned char buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    unsigned char* out = buf;
    size_t left = sizeof buf;
    // The string's length is given in bytes, 8 here, not as a count of codes.
    generic_output_str(&st, incs, sizeof incs, &out, &left);
    EXPECT_EQ(st._errno, 0);
    EXPECT_EQ(out, buf);
    EXPECT_EQ(left, sizeof buf);
}

// --- dense wide characters -------------------------------------------------

struct wread_case {
    uint32_t word;
    size_t left;
    size_t len;
    int status;
    uint32_t value;
};

void PrintTo(const wread_case& c, std::ostream* os) {
    *os << "wide 0x" << std::hex << c.word << " left " << std::dec << c.left;
}

class Big5ReadWide : public testing::TestWithParam<wread_case> {};

TEST_P(Big5ReadWide, GivesLengthStatusAndCode) {
    const wread_case& c = GetParam();
    // The word is copied into bytes in the host's own order, which is how the wide reader takes
    // it, so these cases hold on hosts of either byte order.
    unsigned char in[4];
    std::memcpy(in, &c.word, 4);
    generic_iconv_state st{};
    uint32_t value = untouched;
    EXPECT_EQ(read_big5hk2008_wchar(&st, in, c.left, &value), c.len);
    EXPECT_EQ(st._errno, c.status);
    EXPECT_EQ(value, c.value);
}

// Dense values leave a gap: 0 to 0x7F are ASCII, 0x80 to 0xFF are invalid, and double-byte
// characters start at 0x100. With 126 leads of 157 trails each, the last is 256 + 126 * 157 - 1 =
// 20037 = 0x4E45, and 0x4E46 is the first value beyond. An invalid word is consumed whole, while
// fewer than 4 bytes consume nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, Big5ReadWide,
    testing::Values(wread_case{0x1677, 3, 0, EINVAL, untouched},
                    wread_case{0, 4, 4, 0, 0}, wread_case{0x41, 4, 4, 0, 0x41},
                    wread_case{0x1677, 4, 4, 0, 0xA440}, wread_case{0x100, 4, 4, 0, 0x8140},
                    wread_case{0x4E45, 4, 4, 0, 0xFEFE},
                    // No private code from the wide reader: 88 62 stays 0x8862.
                    wread_case{0x56D, 4, 4, 0, 0x8862},
                    wread_case{0x80, 4, 4, EILSEQ, untouched},
                    wread_case{0x4E46, 4, 4, EILSEQ, untouched},
                    wread_case{0xFFFFFFFF, 4, 4, EILSEQ, untouched}));

struct wwrite_case {
    uint32_t inc;
    size_t room;
    int result;
    int status;
    uint32_t word;  // untouched: nothing written
};

void PrintTo(const wwrite_case& c, std::ostream* os) {
    *os << "inc 0x" << std::hex << c.inc << " room " << std::dec << c.room;
}

class Big5WriteWide : public testing::TestWithParam<wwrite_case> {};

TEST_P(Big5WriteWide, WritesDenseValueInNativeOrder) {
    const wwrite_case& c = GetParam();
    unsigned char buf[4];
    // The buffer starts as the sentinel word, so that reading it back as a word tells whether all
    // four bytes stayed as they were.
    std::memcpy(buf, &untouched, 4);
    generic_iconv_state st{};
    // Clearing errno first makes the check after the call speak about this call and not about
    // something run earlier.
    errno = 0;
    EXPECT_EQ(output_big5hk2008_wchar(&st, c.inc, buf, c.room), c.result);
    EXPECT_EQ(errno, 0);  // a write reports through the state only
    EXPECT_EQ(st._errno, c.status);
    uint32_t word;
    std::memcpy(&word, buf, 4);
    EXPECT_EQ(word, c.word);
}

// The dense value is 256 + (lead - 0x81) * 157 + the trail's place among the 157. For A4 40 that
// is 256 + 35 * 157 + 0 = 5751 = 0x1677. The private code 0xffff0002 is first turned into its
// bytes 88 62 and gives 256 + 7 * 157 + 34 = 1389 = 0x56D.
INSTANTIATE_TEST_SUITE_P(
    Cases, Big5WriteWide,
    testing::Values(wwrite_case{0xA440, 3, 0, E2BIG, untouched},
                    wwrite_case{0xA440, 4, 4, 0, 0x1677}, wwrite_case{0xffff0002, 4, 4, 0, 0x56D},
                    wwrite_case{0x41, 4, 4, 0, 0x41}, wwrite_case{0, 4, 4, 0, 0},
                    wwrite_case{0x8140, 4, 4, 0, 0x100}));

// Codes the encoding never produces have no wide form; like an unknown
// private code they write nothing and set no status.
INSTANTIATE_TEST_SUITE_P(
    WithoutWideForm, Big5WriteWide,
    testing::Values(wwrite_case{0x80, 4, 0, 0, untouched}, wwrite_case{0x4142, 4, 0, 0, untouched},
                    wwrite_case{0xA430, 4, 0, 0, untouched},
                    wwrite_case{0x10000, 4, 0, 0, untouched},
                    wwrite_case{0xffff0004, 4, 0, 0, untouched}));

// The other wide tests go through memcpy and would pass with either byte order. This one fixes the
// actual bytes, which is only possible for a known order, hence the skip elsewhere.
TEST(Big5WideLittleEndian, A440IsWrittenAs7716) {
    if (std::endian::native != std::endian::little) GTEST_SKIP() << "big-endian host";
    unsigned char buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    generic_iconv_state st{};
    ASSERT_EQ(output_big5hk2008_wchar(&st, 0xA440, buf, 4), 4);
    EXPECT_EQ(bytes(buf, buf + 4), (bytes{0x77, 0x16, 0x00, 0x00}));
}

// Every double-byte code read from bytes writes back the same bytes; its
// wide form is the dense value of those bytes and reads back as the plain
// Big5 code.
TEST(Big5RoundTrip, EveryLeadAndTrailThroughBytesAndWideCharacters) {
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            // Steps over 0x7F to 0xA0, the hole between the two trail ranges.
            if (!is_trail(trail)) continue;
            const unsigned char in[2] = {static_cast<unsigned char>(lead),
                                         static_cast<unsigned char>(trail)};
            generic_iconv_state st{};
            uint32_t inc = untouched;
            ASSERT_EQ(read_big5hk2008_char(&st, in, 2, &inc), 2u);
            unsigned char out[2] = {0, 0};
            ASSERT_EQ(output_big5hk2008_char(&st, inc, out, 2), 2);
            ASSERT_EQ(std::memcmp(out, in, 2), 0) << lead << ' ' << trail;

            unsigned char wide[4];
            ASSERT_EQ(output_big5hk2008_wchar(&st, inc, wide, 4), 4);
            wchar_t dense = 0;
            // The expected wide value is computed from the input bytes by the dense conversion
            // itself, independent of the internal code that the writer started from.
            ASSERT_EQ(__mbtowc_dense_big5hk(nullptr, &dense, reinterpret_cast<const char*>(in), 2),
                      2);
            uint32_t word;
            std::memcpy(&word, wide, 4);
            ASSERT_EQ(word, static_cast<uint32_t>(dense));
            uint32_t plain = untouched;
            ASSERT_EQ(read_big5hk2008_wchar(&st, wide, 4, &plain), 4u);
            // Compared with the plain pair and not with inc: for the four composed characters inc
            // was a private code, which the wide form does not keep. 88 62 is read from bytes as
            // 0xffff0002 and from its wide form as 0x8862.
            ASSERT_EQ(plain, static_cast<uint32_t>(lead * 256 + trail));
            // The same state went through all four calls, and its status must still be clear after
            // the last.
            ASSERT_EQ(st._errno, 0);
        }
    }
}

// --- conversions without the mapping tables --------------------------------

TEST(Big5FromUnicode, AsciiIsItsOwnCodeWithoutTable) {
    for (uint32_t c = 0; c < 0x80; ++c) {
        uint32_t inc = untouched;
        ASSERT_EQ(ucs4_to_big5hk2008_inc(&inc, &c, 4), 4);
        ASSERT_EQ(inc, c);
    }
}

// A private code stands for a letter and mark already joined, so the conversion has nothing to
// look up and passes it on as the internal code.
TEST(Big5FromUnicode, ComposedPrivateCodesPassUnchanged) {
    for (uint32_t pinc = 0xffff0000; pinc <= 0xffff0003; ++pinc) {
        uint32_t inc = untouched;
        EXPECT_EQ(ucs4_to_big5hk2008_inc(&inc, &pinc, 4), 4);
        EXPECT_EQ(inc, pinc);
    }
}

// The input is 8 bytes long but the result is 4: one value is handled per call, and the 'A' behind
// it does not show in the code.
TEST(Big5FromUnicode, OnlyTheFirstValueIsConverted) {
    const uint32_t two[2] = {0x4E00, 0x41};
    uint32_t inc = untouched;
    EXPECT_EQ(ucs4_to_big5hk2008_inc(&inc, two, 8), 4);
    EXPECT_EQ(inc, 0xA440u);
}

// The return value is the number of bytes stored, and 0 means that the character has no Big5 form.
// mb needs room for two bytes, because the caller learns the length only afterwards.
TEST(Big5FromUnicode, HelperStoresOneOrTwoBytesOrNone) {
    unsigned char mb[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(ucs4_to_big5hk(0x41, mb), 1u);
    EXPECT_EQ(mb[0], 0x41);
    EXPECT_EQ(ucs4_to_big5hk(0x4E00, mb), 2u);
    EXPECT_EQ(bytes(mb, mb + 2), (bytes{0xA4, 0x40}));
    EXPECT_EQ(ucs4_to_big5hk(0x80, mb), 0u);
}

// Private codes stay private on the way to Unicode too, as one 4-byte value;
// big5hk2008_inc_to_ucs4 does not split them into letter and mark.
TEST(Big5ToUnicode, SingleBytesAndPrivateCodesAreTheirOwnValue) {
    for (const uint32_t inc : {0x00u, 0x41u, 0x7Fu, 0xffff0000u, 0xffff0003u}) {
        uint32_t ucs4 = untouched;
        unsigned len = 0;
        EXPECT_EQ(big5hk2008_inc_to_ucs4(&ucs4, &len, inc), 4);
        EXPECT_EQ(ucs4, inc);
        EXPECT_EQ(len, 4u);
    }
}

TEST(Big5ToUnicode, WideForwardersReturnTheDenseResults) {
    wchar_t wc = 0;
    const unsigned char a440[2] = {0xA4, 0x40};
    EXPECT_EQ(big5hk2008_to_wc(&wc, a440, 2), 2);
    EXPECT_EQ(wc, 0x1677);
    unsigned char mb[2] = {0, 0};
    EXPECT_EQ(wc_to_big5hk(mb, 0x1677), 2);
    EXPECT_EQ(bytes(mb, mb + 2), (bytes{0xA4, 0x40}));
    // The dense value 0x80 falls in the gap between ASCII and the double-byte characters, so it
    // has no bytes and the result is -1.
    EXPECT_EQ(wc_to_big5hk(mb, 0x80), -1);
}

// --- through the engine ----------------------------------------------------

TEST(Big5ThroughEngine, AsciiHanziAndComposedSequenceBecomeBig5Bytes) {
    void* cd = _icv_open();
    // As with iconv_open, failure is the pointer value -1 and not null.
    ASSERT_NE(cd, reinterpret_cast<void*>(-1));
    const std::string in = "A\xE4\xB8\x80\xC3\x8A\xCC\x84";  // A, U+4E00, U+00CA U+0304
    const char* ip = in.data();
    size_t il = in.size();
    char out[16];
    char* op = out;
    size_t ol = sizeof out;
    EXPECT_EQ(_icv_iconv(cd, &ip, &il, &op, &ol), 0u);
    EXPECT_EQ(il, 0u);
    // Letter and mark, two Unicode characters in four bytes, come out as the single code 88 62:
    // the 8 bytes of input become 5.
    EXPECT_EQ(std::string(out, op), "A\xA4\x40\x88\x62");
    _icv_close(cd);
}

TEST(Big5ThroughEngine, DoubleByteCharacterWithOneByteOfRoomIsNotSplit) {
    void* cd = _icv_open();
    ASSERT_NE(cd, reinterpret_cast<void*>(-1));
    const std::string in = "A\xE4\xB8\x80";
    const char* ip = in.data();
    size_t il = in.size();
    // 'A' takes one of the two bytes, and the next character needs two. The call must stop with
    // its three input bytes unread and one output byte free, so that the caller can go on with a
    // new buffer without losing or repeating anything.
    char out[2];
    char* op = out;
    size_t ol = sizeof out;
    errno = 0;
    EXPECT_EQ(_icv_iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(std::string(out, op), "A");
    EXPECT_EQ(il, 3u);
    EXPECT_EQ(ol, 1u);
    _icv_close(cd);
}

// --- assertions ------------------------------------------------------------

// The assertion message as a regular expression: file (the unit or its
// header), function, text.
std::string assertion(const std::string& func, const std::string& expr) {
    std::string quoted;
    for (char ch : expr) {
        // Escapes each character with a meaning in regular expressions, so "*mb" becomes "\*mb"
        // and matches literally. strchr would also match a zero byte, at the end of its list, but
        // the assertion texts contain none.
        if (std::strchr("\\^$.|?*+()[]{}", ch)) quoted += '\\';
        quoted += ch;
    }
    return "encodings/BIG5-HKSCS2008\\.(cpp|h):[0-9]+: " + func + ": Assertion `" + quoted +
           "' failed\\.";
}

// These texts must equal the conditions in the source character for character, spaces included,
// because assert prints the expression as written. Whoever rewords an assertion has to change its
// text here.
const char reader_pre[] = "st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0";
const char wide_reader_pre[] = "st != NULL && inbuf != NULL && inbytesleft != 0";
// Accepted shapes are one byte below 0x80, two bytes, or four bytes whose first is 0x80 or more,
// as private codes have.
const char code_shape[] = "mb && (len == 1 && *mb < MSB) || len == 2 || (len == 4 && *mb >= MSB)";

using Big5AssertionDeathTest = testing::Test;

// Each call breaks one part of the condition and keeps the rest, so a part dropped from the
// assertion makes its own call survive. EXPECT_DEATH runs the call in a child process, which
// leaves st unchanged here; the status is set only for the last call.
TEST_F(Big5AssertionDeathTest, ReaderNeedsStateInputBytesAndClearStatus) {
    const unsigned char in[2] = {0x41, 0x42};
    uint32_t inc = 0;
    generic_iconv_state st{};
    EXPECT_DEATH(read_big5hk2008_char(nullptr, in, 2, &inc),
                 assertion("read_big5hk2008_char", reader_pre));
    EXPECT_DEATH(read_big5hk2008_char(&st, nullptr, 2, &inc),
                 assertion("read_big5hk2008_char", reader_pre));
    EXPECT_DEATH(read_big5hk2008_char(&st, in, 0, &inc),
                 assertion("read_big5hk2008_char", reader_pre));
    st._errno = EILSEQ;
    EXPECT_DEATH(read_big5hk2008_char(&st, in, 2, &inc),
                 assertion("read_big5hk2008_char", reader_pre));
}

// The wide reader has no condition on the status, so there is no call with _errno set as there is
// for the byte reader.
TEST_F(Big5AssertionDeathTest, WideReaderNeedsStateInputAndBytes) {
    const unsigned char in[4] = {0x41, 0, 0, 0};
    uint32_t inc = 0;
    generic_iconv_state st{};
    EXPECT_DEATH(read_big5hk2008_wchar(nullptr, in, 4, &inc),
                 assertion("read_big5hk2008_wchar", wide_reader_pre));
    EXPECT_DEATH(read_big5hk2008_wchar(&st, nullptr, 4, &inc),
                 assertion("read_big5hk2008_wchar", wide_reader_pre));
    EXPECT_DEATH(read_big5hk2008_wchar(&st, in, 0, &inc),
                 assertion("read_big5hk2008_wchar", wide_reader_pre));
}

// The message names big5hk2008_to_ucs4, not the function called: the code is first split into
// bytes, and the byte conversion then refuses the shape. 0xA44041 splits into three bytes, and
// 0x12345678 into four of which the first, 0x12, is below 0x80.
TEST_F(Big5AssertionDeathTest, CodeOfWrongShapeStopsInTheByteConversion) {
    uint32_t ucs4 = 0;
    unsigned len = 0;
    // One byte at or above 0x80, three bytes, four bytes below 0x80 first.
    for (const uint32_t inc : {0x80u, 0xFFu, 0xA44041u, 0x12345678u}) {
        EXPECT_DEATH(big5hk2008_inc_to_ucs4(&ucs4, &len, inc),
                     assertion("big5hk2008_to_ucs4", code_shape))
            << std::hex << inc;
    }
}

TEST_F(Big5AssertionDeathTest, ByteConversionFromUnicodeNeedsABuffer) {
    EXPECT_DEATH(ucs4_to_big5hk(0x41, nullptr), assertion("ucs4_to_big5hk", "mb"));
}

}  // namespace
