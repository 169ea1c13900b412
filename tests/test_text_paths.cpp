// The Python package's str-to-UTF-8 transforms: each path the processor
// runs against the portable one, for every character of each storage width,
// at every length and offset around the vector steps, with a surrogate at
// each place; the portable forms read back as the characters they came
// from.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "simd/text.h"

namespace {

using hkpy::text_ops;
using hkpy::utf8_stretch;

constexpr unsigned char GUARD = 0xA5;

// What one transform gives: characters read and the bytes written.
struct converted {
    std::size_t read;
    std::vector<unsigned char> bytes;
    bool operator==(const converted&) const = default;
};

utf8_stretch run(const text_ops& ops, const std::uint8_t* s, std::size_t n, unsigned char* out) {
    return ops.ucs1_to_utf8(s, n, out);
}
utf8_stretch run(const text_ops& ops, const std::uint16_t* s, std::size_t n, unsigned char* out) {
    return ops.ucs2_to_utf8(s, n, out);
}
utf8_stretch run(const text_ops& ops, const std::uint32_t* s, std::size_t n, unsigned char* out) {
    return ops.ucs4_to_utf8(s, n, out);
}

// Converts text in the room the callers give (4 bytes a character) and
// checks that nothing past that room was touched.
template <typename Ch>
converted convert(const text_ops& ops, const std::vector<Ch>& text) {
    constexpr std::size_t TAIL = 64;
    std::vector<unsigned char> out(4 * text.size() + TAIL, GUARD);
    const utf8_stretch done = run(ops, text.data(), text.size(), out.data());
    for (std::size_t k = 4 * text.size(); k < out.size(); ++k)
        EXPECT_EQ(out[k], GUARD) << "written past the room at " << k;
    EXPECT_LE(done.read, text.size());
    EXPECT_LE(done.written, 4 * done.read);
    out.resize(done.written);
    return {done.read, out};
}

std::vector<const text_ops*> vector_paths() {
    std::vector<const text_ops*> paths = hkpy::available_text_paths();
    paths.erase(paths.begin());  // the portable one, the reference
    return paths;
}

bool is_surrogate(std::uint32_t c) { return c - 0xD800u < 0x800u; }

// Every character a storage width holds, surrogates left out.
template <typename Ch>
std::vector<Ch> every_character(std::uint32_t last) {
    std::vector<Ch> text;
    for (std::uint32_t c = 0; c <= last; ++c)
        if (!is_surrogate(c)) text.push_back(static_cast<Ch>(c));
    return text;
}

TEST(TextPaths, EveryCharacterOfEachWidthReadsBackAsItself) {
    const std::vector<std::uint32_t> all = every_character<std::uint32_t>(0x10FFFF);
    const converted portable = convert(hkpy::portable_text_ops, all);
    ASSERT_EQ(portable.read, all.size());
    std::vector<std::uint32_t> back(all.size());
    hkpy::utf8_to_ucs4_portable(portable.bytes.data(), portable.bytes.size(), back.data(),
                                back.size());
    EXPECT_EQ(back, all);
    for (const text_ops* ops : hkpy::available_text_paths()) {
        SCOPED_TRACE(hkpy::text_path_name(*ops));
        EXPECT_TRUE(convert(*ops, every_character<std::uint8_t>(0xFF)) ==
                    convert(hkpy::portable_text_ops, every_character<std::uint8_t>(0xFF)));
        EXPECT_TRUE(convert(*ops, every_character<std::uint16_t>(0xFFFF)) ==
                    convert(hkpy::portable_text_ops, every_character<std::uint16_t>(0xFFFF)));
        EXPECT_TRUE(convert(*ops, all) == portable);
    }
}

// The characters at the ends of each form's range and of the surrogates.
const std::vector<std::uint32_t> EDGES = {0x00,   0x01,   0x3F,   0x40,    0x7F,    0x80,
                                          0xBF,   0xC0,   0xFF,   0x100,   0x7FF,   0x800,
                                          0xFFF,  0x1000, 0xD7FF, 0xE000,  0xFFFD,  0xFFFF,
                                          0x10000, 0x3FFFF, 0x40000, 0xFFFFF, 0x100000, 0x10FFFF};

template <typename Ch>
std::vector<Ch> mixture(std::mt19937& rng, std::size_t length, std::uint32_t widest) {
    std::vector<std::uint32_t> pool;
    for (std::uint32_t c : EDGES)
        if (c <= widest) pool.push_back(c);
    std::vector<Ch> text;
    while (text.size() < length) {
        // Runs of one character, as words of one script come.
        const std::uint32_t c = pool[rng() % pool.size()];
        for (std::size_t k = 1 + rng() % 4; k > 0 && text.size() < length; --k)
            text.push_back(static_cast<Ch>(c));
    }
    return text;
}

// Each length around the steps (16 characters, 64 bytes), each with a
// surrogate at every place, where the kind has them.
template <typename Ch>
void mixtures_agree(std::uint32_t widest) {
    std::mt19937 rng(widest);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
    for (std::size_t n : {127, 128, 129, 200, 1000, 8192}) lengths.push_back(n);
    for (const text_ops* ops : vector_paths()) {
        SCOPED_TRACE(hkpy::text_path_name(*ops));
        for (std::size_t n : lengths) {
            const std::vector<Ch> text = mixture<Ch>(rng, n, widest);
            EXPECT_TRUE(convert(*ops, text) == convert(hkpy::portable_text_ops, text)) << n;
            if (widest < 0xD800 || n > 129) continue;
            for (std::size_t at = 0; at < n; ++at) {
                std::vector<Ch> cut = text;
                cut[at] = static_cast<Ch>(at % 2 == 0 ? 0xD800 : 0xDFFF);
                const converted got = convert(*ops, cut);
                EXPECT_EQ(got.read, at) << n;
                EXPECT_TRUE(got == convert(hkpy::portable_text_ops, cut)) << n << " " << at;
            }
        }
    }
}

TEST(TextPaths, MixturesAndSurrogatesConvertAsThePortablePathDoes) {
    mixtures_agree<std::uint8_t>(0xFF);
    mixtures_agree<std::uint16_t>(0xFFFF);
    mixtures_agree<std::uint32_t>(0x10FFFF);
}

}  // namespace
