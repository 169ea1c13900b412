// The branch-free search finds, for every key, the row that binsearch finds,
// including the first-probed row among equal keys.
#include <gtest/gtest.h>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/BIG5-HKSCS2008_search.h"

using namespace hkconv;

namespace {

TEST(FindRow, AgreesWithBinsearchOverEveryUnicodeKey) {
    int mismatches = 0;
    for (uint32_t key = 0; key <= 0x110000 && mismatches < 5; ++key) {
        const int expected = binsearch(key, unicode_big5hk2008_tab, UNICODE_BIG5HK2008_ROWS);
        const int found = find_row(key, unicode_big5hk2008_tab, UNICODE_BIG5HK2008_ROWS);
        if (found != expected) {
            ++mismatches;
            ADD_FAILURE() << std::hex << "U+" << key << ": binsearch " << expected << ", find_row "
                          << found;
        }
    }
    for (uint32_t key : {0xffff0000u, 0xffff0003u, 0xffffffffu, 0x7fffffffu})
        EXPECT_EQ(find_row(key, unicode_big5hk2008_tab, UNICODE_BIG5HK2008_ROWS),
                  binsearch(key, unicode_big5hk2008_tab, UNICODE_BIG5HK2008_ROWS));
}

TEST(FindRow, AgreesWithBinsearchOverEveryBig5Key) {
    for (uint32_t key = 0; key <= 0x10000; ++key)
        ASSERT_EQ(find_row(key, big5hk2008_unicode_tab, big5hk2008_unicode_tab_rows),
                  binsearch(key, big5hk2008_unicode_tab, big5hk2008_unicode_tab_rows))
            << std::hex << key;
}

TEST(FindRow, RepeatedKeysGiveTheFirstProbedRow) {
    // U+2550 converts to F9F9 (its first row), U+2561 to A2A7 (its second).
    const int r2550 = find_row(0x2550, unicode_big5hk2008_tab, UNICODE_BIG5HK2008_ROWS);
    const int r2561 = find_row(0x2561, unicode_big5hk2008_tab, UNICODE_BIG5HK2008_ROWS);
    ASSERT_GE(r2550, 0);
    ASSERT_GE(r2561, 0);
    EXPECT_EQ(unicode_big5hk2008_tab[r2550].value, 0xF9F9u);
    EXPECT_EQ(unicode_big5hk2008_tab[r2561].value, 0xA2A7u);
}

TEST(FindRow, SmallAndEmptyTables) {
    const code_pair rows[] = {{1, 10}, {3, 30}, {3, 31}, {3, 32}, {7, 70}};
    for (int n = 0; n <= 5; ++n)
        for (uint32_t key = 0; key <= 8; ++key)
            EXPECT_EQ(find_row(key, rows, n), binsearch(key, rows, n)) << n << " rows, key " << key;
}

}  // namespace
