// The direct-lookup table from Unicode to Big5 answers exactly as the table
// search does, for every code point and the private codes; and the
// conversion from UCS-4, whichever way the build looks codes up, gives the
// code of the searched table.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/BIG5-HKSCS2008_fast_lookup.h"

using namespace hkconv;

namespace {

// The Big5 code the sorted table gives a key, 0 when it has no row.
uint32_t searched_code(uint32_t key) {
    const int row = binsearch(key, unicode_big5hk2008_tab, UNICODE_BIG5HK2008_ROWS);
    return row < 0 ? 0 : (unicode_big5hk2008_tab[row].value & 0xFFFFu);
}

// Collects the keys where a lookup disagrees with the search, keeping the
// first few for the failure message.
struct disagreements {
    unsigned count = 0;
    std::string first;
    void add(uint32_t key, uint32_t got, uint32_t want) {
        if (count++ < 8) {
            char line[80];
            std::snprintf(line, sizeof line, " %#x: got %#x, want %#x;", key, got, want);
            first += line;
        }
    }
};

constexpr uint32_t LAST_CODE_POINT = 0x10FFFF;
constexpr uint32_t FIRST_PRIVATE = 0xffff0000;

// Keys beyond the code points that a careless index could still reach.
constexpr uint32_t OUT_OF_RANGE[] = {0x110000, 0x1FFFFF, 0x30000 + 0x4E00, 0x1000000,
                                     0x7FFFFFFF, 0x80000000, 0x80004E00, FIRST_PRIVATE - 1};

TEST(FastLookup, AgreesWithTheTableSearchForEveryCodePoint) {
    disagreements d;
    for (uint32_t cp = 0; cp <= LAST_CODE_POINT; ++cp) {
        const uint32_t want = searched_code(cp);
        const uint32_t got = fast_ucs4_to_big5(cp);
        if (got != want) d.add(cp, got, want);
    }
    EXPECT_EQ(d.count, 0u) << d.first;
}

// The one-level table that the vector code gathers from holds the same
// codes, and the zero entries after each table are there.
TEST(FastLookup, OneLevelTableAgreesAndEveryTableEndsInZeros) {
    disagreements d;
    for (uint32_t cp = 0; cp < FAST_LIMIT; ++cp)
        if (fast_flat_codes[cp] != searched_code(cp)) d.add(cp, fast_flat_codes[cp], searched_code(cp));
    EXPECT_EQ(d.count, 0u) << d.first;
    for (unsigned i = 0; i < FAST_PAD; ++i) {
        EXPECT_EQ(fast_flat_codes[FAST_LIMIT + i], 0u);
        EXPECT_EQ(fast_block_of[(FAST_LIMIT >> FAST_BLOCK_BITS) + i], 0u);
    }
}

TEST(FastLookup, PrivateCodesAndKeysBeyondUnicodeHaveNoCode) {
    disagreements d;
    for (uint32_t key = FIRST_PRIVATE;; ++key) {
        if (const uint32_t got = fast_ucs4_to_big5(key); got != searched_code(key))
            d.add(key, got, searched_code(key));
        if (key == 0xFFFFFFFF) break;
    }
    for (const uint32_t key : OUT_OF_RANGE)
        if (const uint32_t got = fast_ucs4_to_big5(key); got != 0) d.add(key, got, 0);
    EXPECT_EQ(d.count, 0u) << d.first;
}

// The nine code points with several rows convert to the row that the search
// probes first, which is neither always the first nor always the last row.
TEST(FastLookup, CodePointsWithSeveralRowsTakeTheFirstProbedRow) {
    const struct {
        uint32_t cp;
        uint16_t big5;
    } cases[] = {
        {0x2550, 0xF9F9}, {0x255E, 0xA2A5}, {0x2561, 0xA2A7}, {0x256A, 0xA2A6}, {0x256D, 0xF9FA},
        {0x256E, 0xF9FB}, {0x256F, 0xA2A3}, {0x2570, 0xA2A2}, {0xFFFD, 0xA15A},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fast_ucs4_to_big5(c.cp), c.big5) << std::hex << "U+" << c.cp;
        EXPECT_EQ(searched_code(c.cp), c.big5) << std::hex << "U+" << c.cp;
    }
}

// Whichever lookup the build uses, converting a code point gives the
// searched table's code, and nothing for a code point without a row.
TEST(FastLookup, ConversionFromUcs4GivesTheSearchedCodeForEveryCodePoint) {
    disagreements d;
    for (uint32_t cp = 0x80; cp <= LAST_CODE_POINT; ++cp) {
        const uint32_t want = searched_code(cp);
        uint32_t inc = 0xDEADBEEF;
        const int ret = ucs4_to_big5hk2008_inc(&inc, &cp, 4);
        const uint32_t got = ret == 4 ? inc : 0;
        if (got != want || (ret != 4 && inc != 0xDEADBEEF)) d.add(cp, got, want);
    }
    EXPECT_EQ(d.count, 0u) << d.first;
}

}  // namespace
