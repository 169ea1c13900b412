// The command's Big5 shapes job: every path against the portable one, and
// the portable one against the byte rules spelled out on small blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "helpers/vector_paths.h"
#include "simd/big5_shapes.h"

namespace {

using hksimd::big5_block_shapes;
using hksimd::big5_shape_ops;
using hksimd::big5_shape_paths;
using hksimd::SHAPE_BLOCK;

// A block and the byte after it, filled with a byte that is no trail.
using block = std::array<unsigned char, SHAPE_BLOCK + 1>;

block block_of(const std::string& bytes, unsigned char fill = '0') {
    block b;
    b.fill(fill);
    std::copy_n(bytes.begin(), std::min(bytes.size(), b.size()), b.begin());
    return b;
}

std::uint64_t bits(std::initializer_list<unsigned> places) {
    std::uint64_t m = 0;
    for (unsigned j : places) m |= std::uint64_t{1} << j;
    return m;
}

struct spelled_case {
    const char* what;
    std::string bytes;
    std::uint64_t codes;
    std::uint64_t lone_bytes;
};

TEST(Big5ShapesPortable, ReadsTheBytesAsTheByteRulesDo) {
    const std::string a4s(5, '\xA4');
    const std::vector<spelled_case> cases = {
        {"ASCII", "AB", 0, 0},
        {"ASCII that is a trail byte after a lead", "\xA4" "A", bits({0}), 0},
        {"a code", "\xA4\x40", bits({0}), 0},
        {"a code with a high trail", "\xA4\xA1", bits({0}), 0},
        {"a lead without its trail", "\xA4" "0", 0, bits({0})},
        {"a lead before a byte below the trails", "\x81\x30", 0, bits({0})},
        {"a lead before 80", "\x81\x80", 0, bits({0, 1})},
        {"80 and FF stand alone", "\x80\xFF", 0, bits({0, 1})},
        {"FF is no trail", "\xA4\xFF", 0, bits({0, 1})},
        {"FE is lead and trail", "\xFE\xFE\xFE", bits({0}), bits({2})},
        {"five A4s: two codes and a lone byte", a4s, bits({0, 2}), bits({4})},
        {"a lone byte then a code", "\x80\xA4\x40", bits({1}), bits({0})},
        {"composed codes", "\x88\x62\x88\x64\x88\xA3\x88\xA5", bits({0, 2, 4, 6}), 0},
    };
    for (const spelled_case& c : cases) {
        SCOPED_TRACE(c.what);
        const block b = block_of(c.bytes);
        const big5_block_shapes s = hksimd::portable_big5_shape_ops.shapes(b.data());
        EXPECT_EQ(s.codes, c.codes);
        EXPECT_EQ(s.lone_bytes, c.lone_bytes);
    }
}

TEST(Big5ShapesPortable, ACodeAtTheLastByteTakesTheByteAfterTheBlock) {
    block b = block_of(std::string(63, '0') + "\xA4\x40");
    EXPECT_EQ(hksimd::portable_big5_shape_ops.shapes(b.data()).codes, bits({63}));
    b[64] = '0';
    const big5_block_shapes s = hksimd::portable_big5_shape_ops.shapes(b.data());
    EXPECT_EQ(s.codes, 0u);
    EXPECT_EQ(s.lone_bytes, bits({63}));
}

class Big5Shapes : public testing::TestWithParam<hksimd::isa> {
protected:
    const big5_shape_ops* ops = nullptr;
    void SetUp() override {
        ops = big5_shape_paths.table_for(GetParam());
        if (ops == nullptr) GTEST_SKIP() << hktest::why_path_missing(big5_shape_paths, GetParam());
    }
    void expect_as_portable(const block& b) {
        const big5_block_shapes want = hksimd::portable_big5_shape_ops.shapes(b.data());
        const big5_block_shapes got = ops->shapes(b.data());
        EXPECT_EQ(got.codes, want.codes);
        EXPECT_EQ(got.lone_bytes, want.lone_bytes);
    }
};

// Bytes from the classes whose bounds the compares test, so that runs of
// bytes that are both lead and trail come often.
unsigned char edge_byte(std::mt19937& rng) {
    static const unsigned char bytes[] = {0x00, 0x3F, 0x40, 0x41, 0x7E, 0x7F, 0x80, 0x81, 0x82, 0xA0,
                                          0xA1, 0xA4, 0xFD, 0xFE, 0xFF, 0x0A};
    return bytes[rng() % std::size(bytes)];
}

TEST_P(Big5Shapes, RandomBlocksAsPortable) {
    std::mt19937 rng(64);
    for (int round = 0; round < 20000; ++round) {
        block b;
        const bool edges = round % 2 == 0;
        for (unsigned char& c : b) c = edges ? edge_byte(rng) : static_cast<unsigned char>(rng());
        expect_as_portable(b);
        if (HasFailure()) return;
    }
}

// Runs of bytes that are lead and trail alike, of every length from every
// place, ended by ASCII, by a byte that is no trail, or by the block's end.
TEST_P(Big5Shapes, RunsOfLeadsOfEveryLengthFromEveryPlace) {
    for (unsigned char ending : {'0', 'A', '\x80', '\xFF', '\xA4'}) {
        for (unsigned start = 0; start <= SHAPE_BLOCK; ++start) {
            for (unsigned length = 1; start + length <= SHAPE_BLOCK + 1; ++length) {
                block b = block_of("", ending);
                std::fill_n(b.begin() + start, length, '\xA4');
                expect_as_portable(b);
                if (HasFailure()) return;
            }
        }
    }
}

TEST_P(Big5Shapes, KeepsTheMarkedBytesInOrderAndWritesNothingElse) {
    std::mt19937_64 rng(65);
    for (int round = 0; round < 5000; ++round) {
        std::array<unsigned char, 3 * SHAPE_BLOCK> buf;
        for (unsigned char& c : buf) c = static_cast<unsigned char>(rng());
        const std::uint64_t keep = round % 4 == 0 ? ~std::uint64_t{0} : rng() & rng();
        // The copy lands below its source, or on it, as compaction moves it.
        const std::size_t src = SHAPE_BLOCK, dst = rng() % (SHAPE_BLOCK + 1);
        auto want = buf;
        std::size_t n = 0;
        for (unsigned j = 0; j < SHAPE_BLOCK; ++j)
            if ((keep >> j) & 1) want[dst + n++] = buf[src + j];
        EXPECT_EQ(ops->keep(buf.data() + dst, buf.data() + src, keep), n);
        EXPECT_EQ(buf, want) << "keep " << std::hex << keep << ", " << std::dec << dst;
        if (HasFailure()) return;
    }
}

// Lengths about the block size and its multiples, so that a code at a
// block's last byte and a lead byte at the very end both come.
TEST_P(Big5Shapes, CountsCharactersAsPortable) {
    std::mt19937 rng(66);
    std::vector<unsigned char> text(1000);
    for (int round = 0; round < 3000; ++round) {
        const std::size_t n = round % 2 ? rng() % 200 : rng() % text.size();
        for (unsigned char& c : text) c = round % 3 ? edge_byte(rng) : static_cast<unsigned char>(rng());
        // Exactly n bytes, so that a read past them is seen by the sanitizers.
        const std::vector<unsigned char> bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(ops->count_characters(bytes.data(), n), hksimd::count_characters_portable(bytes.data(), n))
            << n << " bytes, round " << round;
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(EachPath, Big5Shapes, testing::ValuesIn(hksimd::ALL_ISAS),
                         hktest::isa_test_name);

}  // namespace
