// The branch-free search, and the search of every table of vector
// operations, find for every key the row that binsearch finds, including the
// first-probed row among equal keys.
#include <gtest/gtest.h>

#include <vector>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/BIG5-HKSCS2008_search.h"
#include "helpers/vector_paths.h"
#include "simd/big5.h"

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

// Each table's find_rows, given the keys in windows of every size it
// takes, against binsearch key by key.
class VectorSearch : public testing::TestWithParam<hksimd::isa> {
protected:
    const big5_ops* ops = nullptr;
    void SetUp() override {
        ops = big5_paths.table_for(GetParam());
        if (ops == nullptr) GTEST_SKIP() << hktest::why_path_missing(big5_paths, GetParam());
    }

    // Mismatches of find_rows over keys, searched window by window.
    int mismatches(const std::vector<uint32_t>& keys, size_t window, const code_pair* table,
                   int rows) {
        int bad = 0;
        std::vector<int> found(keys.size());
        for (size_t start = 0; start < keys.size(); start += window) {
            const size_t n = std::min(window, keys.size() - start);
            ops->find_rows(found.data() + start, keys.data() + start, n, table, rows);
        }
        for (size_t i = 0; i < keys.size(); ++i) {
            const int expected = binsearch(keys[i], table, rows);
            if (found[i] != expected && bad++ < 5)
                ADD_FAILURE() << hksimd::isa_name(ops->path) << std::hex << " key " << keys[i] << ": binsearch "
                              << std::dec << expected << ", found " << found[i];
        }
        return bad;
    }
};

std::vector<uint32_t> every_code_point_and_the_private_codes() {
    std::vector<uint32_t> keys;
    for (uint32_t key = 0; key <= 0x110000; ++key) keys.push_back(key);
    for (uint32_t key = PINC_BASE; key <= PINC_BASE + 0x10; ++key) keys.push_back(key);
    for (uint32_t key : {0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu}) keys.push_back(key);
    return keys;
}

TEST_P(VectorSearch, AgreesWithBinsearchOverEveryUnicodeKey) {
    const std::vector<uint32_t> keys = every_code_point_and_the_private_codes();
    EXPECT_EQ(mismatches(keys, SEARCH_WINDOW_MAX, unicode_big5hk2008_tab, UNICODE_BIG5HK2008_ROWS),
              0);
}

TEST_P(VectorSearch, AgreesWithBinsearchOverEveryBig5Key) {
    std::vector<uint32_t> keys;
    for (uint32_t key = 0; key <= 0x10000; ++key) keys.push_back(key);
    EXPECT_EQ(mismatches(keys, SEARCH_WINDOW_MAX, big5hk2008_unicode_tab,
                         big5hk2008_unicode_tab_rows),
              0);
}

// Windows that leave vectors partly filled, and keys in scattered order, so
// that neighbouring lanes search far apart.
TEST_P(VectorSearch, EveryWindowSizeAndScatteredKeys) {
    std::vector<uint32_t> keys;
    uint32_t x = 2008;
    for (int i = 0; i < 20000; ++i) {
        x = x * 1103515245u + 12345u;
        const int row = static_cast<int>((x >> 8) % UNICODE_BIG5HK2008_ROWS);
        // Rows' keys, their neighbours and the keys with several rows.
        keys.push_back(unicode_big5hk2008_tab[row].key + (x & 3) - 1);
        if (i % 97 == 0) keys.push_back(0x2550 + (x >> 28));
        if (i % 89 == 0) keys.push_back(0xFFFD);
    }
    for (size_t window = 1; window <= SEARCH_WINDOW_MAX; ++window)
        EXPECT_EQ(mismatches(keys, window, unicode_big5hk2008_tab, UNICODE_BIG5HK2008_ROWS), 0)
            << "window " << window;
}

TEST_P(VectorSearch, SmallAndEmptyTables) {
    const code_pair rows[] = {{1, 10}, {3, 30}, {3, 31}, {3, 32}, {7, 70}, {0xfffffff0, 1}};
    std::vector<uint32_t> keys;
    for (uint32_t key = 0; key <= 8; ++key) keys.push_back(key);
    for (uint32_t key : {0xffffffefu, 0xfffffff0u, 0xffffffffu}) keys.push_back(key);
    for (int n = 0; n <= 6; ++n) EXPECT_EQ(mismatches(keys, 9, rows, n), 0) << n << " rows";
}

// The Big5 codes of windows of values, every row's key among them in
// scattered order with values without a row between: each value with a row
// gets the code of binsearch's row, each without one 0, and the count stops
// at the first without one.
TEST_P(VectorSearch, Big5CodesOfAWindowMarkValuesWithoutARow) {
    std::vector<uint32_t> values;
    uint32_t x = 17;
    for (int i = 0; i < UNICODE_BIG5HK2008_ROWS; ++i) {
        x = x * 1103515245u + 12345u;
        values.push_back(unicode_big5hk2008_tab[(x >> 8) % UNICODE_BIG5HK2008_ROWS].key);
        if (i % 37 == 0) values.push_back(0x80 + (x >> 24));  // U+0080-U+017F: rows are few
        if (i % 53 == 0) values.push_back(0x1F600);
    }
    int bad = 0;
    for (size_t window = 1; window <= SEARCH_WINDOW_MAX; ++window) {
        for (size_t start = 0; start + window <= values.size(); start += window) {
            uint32_t codes[SEARCH_WINDOW_MAX];
            const size_t mapped = ops->ucs4_to_big5_codes(codes, &values[start], window);
            size_t expected_mapped = window;
            for (size_t i = 0; i < window; ++i) {
                const int row = binsearch(values[start + i], unicode_big5hk2008_tab,
                                          UNICODE_BIG5HK2008_ROWS);
                if (row < 0 && expected_mapped == window) expected_mapped = i;
                const uint32_t want = row < 0 ? 0 : unicode_big5hk2008_tab[row].value & 0xFFFFu;
                if (codes[i] != want && bad++ < 5)
                    ADD_FAILURE() << std::hex << "U+" << values[start + i] << ": code "
                                  << codes[i] << ", want " << want;
            }
            if (mapped != expected_mapped && bad++ < 5)
                ADD_FAILURE() << "window " << window << " at " << start << ": " << mapped
                              << " mapped, want " << expected_mapped;
        }
    }
    EXPECT_EQ(bad, 0);
}

INSTANTIATE_TEST_SUITE_P(EachPath, VectorSearch, testing::ValuesIn(hksimd::ALL_ISAS),
                         hktest::isa_test_name);

}  // namespace
