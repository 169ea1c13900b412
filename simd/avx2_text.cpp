// The transforms between str storage and UTF-8 with AVX2: eight characters
// a step. Encoding builds their UTF-8 forms side by side in 32-bit lanes and
// packs each half's four together with a byte shuffle chosen by their
// lengths; decoding finds the lead bytes of eight characters from a bit
// mask and gathers each character's bytes into its lane with a byte
// shuffle. What is shorter than a step is converted as a step over a copy
// padded with NULs.
#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

#include "simd/text.h"

#define HK_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))

namespace hkpy {

namespace {

constexpr std::size_t STEP = 8;  // characters a step

HK_AVX2 inline __m256i widen(const std::uint8_t* s) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)));
}
HK_AVX2 inline __m256i widen(const std::uint16_t* s) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
}
HK_AVX2 inline __m256i widen(const std::uint32_t* s) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
}

// For four characters of lengths 1 + (bit i of the low nibble) + 2 * (bit
// i of the high nibble) in the four lanes of a 16-byte half, the shuffle
// that packs their forms together, and their total length.
struct pack_rule {
    std::array<std::uint8_t, 16> shuffle;
    std::uint8_t length;
};
constexpr std::array<pack_rule, 256> PACK_RULES = [] {
    std::array<pack_rule, 256> rules{};
    for (unsigned index = 0; index < 256; ++index) {
        pack_rule& r = rules[index];
        r.shuffle.fill(0x80);
        unsigned to = 0;
        for (unsigned lane = 0; lane < 4; ++lane) {
            const unsigned length = 1 + ((index >> lane) & 1) + 2 * ((index >> (4 + lane)) & 1);
            for (unsigned b = 0; b < length; ++b)
                r.shuffle[to++] = static_cast<std::uint8_t>(4 * lane + b);
        }
        r.length = static_cast<std::uint8_t>(to);
    }
    return rules;
}();

HK_AVX2 inline __m256i set1(std::uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }

HK_AVX2 inline bool has_surrogate(__m256i c) {
    const __m256i from_d800 = _mm256_sub_epi32(c, set1(0xD800));
    const __m256i below = _mm256_min_epu32(from_d800, set1(0x7FF));
    return _mm256_movemask_epi8(_mm256_cmpeq_epi32(below, from_d800)) != 0;
}

// The UTF-8 forms of eight characters (no surrogates), written at out with
// two 16-byte stores; returns their length.
HK_AVX2 inline std::size_t utf8_step(__m256i c, unsigned char* out) {
    const __m256i six = set1(0x3F);
    // As the portable utf8_word_of: the four-byte form cut to length.
    const __m256i four = _mm256_or_si256(
        _mm256_or_si256(set1(0x80808080u), _mm256_srli_epi32(c, 18)),
        _mm256_or_si256(
            _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(c, 12), six), 8),
                            _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(c, 6), six), 16)),
            _mm256_slli_epi32(_mm256_and_si256(c, six), 24)));
    const __m256i two = _mm256_cmpgt_epi32(c, set1(0x7F));
    const __m256i three = _mm256_cmpgt_epi32(c, set1(0x7FF));
    const __m256i four_bytes = _mm256_cmpgt_epi32(c, set1(0xFFFF));
    // Length - 1, as the negated sum of the three comparisons.
    const __m256i extra = _mm256_sub_epi32(
        _mm256_setzero_si256(), _mm256_add_epi32(_mm256_add_epi32(two, three), four_bytes));
    const __m256i shift = _mm256_sub_epi32(set1(24), _mm256_slli_epi32(extra, 3));
    const __m256i lead = _mm256_or_si256(
        _mm256_and_si256(two, set1(0x40)),
        _mm256_or_si256(_mm256_and_si256(three, set1(0x20)),
                        _mm256_and_si256(four_bytes, set1(0x10))));
    const __m256i cut = _mm256_xor_si256(_mm256_srlv_epi32(four, shift), lead);
    const __m256i words = _mm256_blendv_epi8(c, cut, two);
    const auto low_bits = static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(extra, 31))));
    const auto high_bits = static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(extra, 30))));
    const pack_rule& first = PACK_RULES[(low_bits & 0xF) | (high_bits & 0xF) << 4];
    const pack_rule& second = PACK_RULES[(low_bits >> 4) | (high_bits & 0xF0)];
    const auto load = [](const pack_rule& r) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.shuffle.data()));
    };
    const __m256i shuffle =
        _mm256_inserti128_si256(_mm256_castsi128_si256(load(first)), load(second), 1);
    const __m256i packed = _mm256_shuffle_epi8(words, shuffle);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + first.length),
                     _mm256_extracti128_si256(packed, 1));
    return std::size_t{first.length} + second.length;
}

template <typename Ch>
HK_AVX2 utf8_stretch to_utf8(const Ch* s, std::size_t n, unsigned char* out,
                             utf8_stretch (*finish)(const Ch*, std::size_t, unsigned char*)) {
    std::size_t i = 0;
    std::size_t written = 0;
    // A step writes 32 bytes at most, within the room of 4 a character.
    for (; i + STEP <= n; i += STEP) {
        const __m256i c = widen(s + i);
        if (has_surrogate(c)) break;
        written += utf8_step(c, out + written);
    }
    // Fewer characters than a step, as most short strings have: a step of
    // them followed by NULs, which come out as one byte each at the end.
    const std::size_t left = n - i;
    if (left > 0 && left < STEP) {
        Ch padded[STEP] = {};
        std::copy(s + i, s + n, padded);
        const __m256i c = widen(padded);
        if (!has_surrogate(c)) {
            unsigned char bytes[4 * STEP];
            const std::size_t length = utf8_step(c, bytes) - (STEP - left);
            std::copy(bytes, bytes + length, out + written);
            return {n, written + length};
        }
    }
    const utf8_stretch rest = finish(s + i, n - i, out + written);
    return {i + rest.read, written + rest.written};
}

HK_AVX2 utf8_stretch ucs1_to_utf8(const std::uint8_t* s, std::size_t n, unsigned char* out) {
    return to_utf8(s, n, out, ucs1_to_utf8_portable);
}
HK_AVX2 utf8_stretch ucs2_to_utf8(const std::uint16_t* s, std::size_t n, unsigned char* out) {
    return to_utf8(s, n, out, ucs2_to_utf8_portable);
}
HK_AVX2 utf8_stretch ucs4_to_utf8(const std::uint32_t* s, std::size_t n, unsigned char* out) {
    return to_utf8(s, n, out, ucs4_to_utf8_portable);
}

// Every byte but the continuation bytes 80-BF, which are -128 to -65 as
// signed bytes, as a mask of 32 bits.
HK_AVX2 inline std::uint32_t leads_of(__m256i bytes) {
    return static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpgt_epi8(bytes, _mm256_set1_epi8(-65))));
}

HK_AVX2 inline unsigned max_byte_of(__m256i max) {
    __m128i m = _mm_max_epu8(_mm256_castsi256_si128(max), _mm256_extracti128_si256(max, 1));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 8));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 4));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 2));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 1));
    return static_cast<unsigned>(_mm_cvtsi128_si32(m) & 0xFF);
}

HK_AVX2 void count_utf8(const unsigned char* in, std::size_t n, utf8_census& census) {
    if (n < 32) return count_utf8_portable(in, n, census);
    std::size_t chars = 0;
    __m256i max = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        chars += static_cast<std::size_t>(std::popcount(leads_of(bytes)));
        max = _mm256_max_epu8(max, bytes);
    }
    census.chars += chars;
    census.widest = std::max(census.widest, widest_for_byte(max_byte_of(max)));
    count_utf8_portable(in + i, n - i, census);
}

// The characters whose bytes are gathered in the lanes of `bytes`, lead
// byte lowest. Each is assembled as if it had four bytes (the lead's
// payload, then six bits of each of the next three bytes) and shifted
// right past the bytes it does not have; the high nibble of the lead picks
// the payload mask and the shift.
HK_AVX2 inline __m256i assemble(__m256i bytes) {
    const __m256i nibble = _mm256_and_si256(_mm256_srli_epi32(bytes, 4), set1(0x0F));
    const __m256i payload_masks = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x1F,
                      0x1F, 0x0F, 0x07));
    const __m256i shifts = _mm256_setr_epi8(18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 12, 12,
                                            6, 0, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18,
                                            12, 12, 6, 0);
    const __m256i low = set1(0xFF);
    const __m256i payload_mask = _mm256_and_si256(_mm256_shuffle_epi8(payload_masks, nibble), low);
    const __m256i shift = _mm256_and_si256(_mm256_shuffle_epi8(shifts, nibble), low);
    const __m256i b0 = _mm256_slli_epi32(_mm256_and_si256(bytes, payload_mask), 18);
    const __m256i b1 = _mm256_and_si256(_mm256_slli_epi32(bytes, 4), set1(0x3F << 12));
    const __m256i b2 = _mm256_and_si256(_mm256_srli_epi32(bytes, 10), set1(0x3F << 6));
    const __m256i b3 = _mm256_and_si256(_mm256_srli_epi32(bytes, 24), set1(0x3F));
    const __m256i bits = _mm256_or_si256(_mm256_or_si256(b0, b1), _mm256_or_si256(b2, b3));
    return _mm256_srlv_epi32(bits, shift);
}

HK_AVX2 inline void store_chars(std::uint8_t* out, __m256i chars) {
    const __m256i words = _mm256_packus_epi32(chars, chars);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const __m256i joined =
        _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(joined));
}
HK_AVX2 inline void store_chars(std::uint16_t* out, __m256i chars) {
    const __m256i words = _mm256_packus_epi32(chars, chars);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm256_castsi256_si128(_mm256_permute4x64_epi64(words, 0x08)));
}
HK_AVX2 inline void store_chars(std::uint32_t* out, __m256i chars) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
}

// 32 ASCII bytes as characters.
HK_AVX2 inline void store_ascii(std::uint8_t* out, __m256i bytes) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
}
HK_AVX2 inline void store_ascii(std::uint16_t* out, __m256i bytes) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_cvtepu8_epi16(_mm256_castsi256_si128(bytes)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16),
                        _mm256_cvtepu8_epi16(_mm256_extracti128_si256(bytes, 1)));
}
HK_AVX2 inline void store_ascii(std::uint32_t* out, __m256i bytes) {
    const __m128i low = _mm256_castsi256_si128(bytes);
    const __m128i high = _mm256_extracti128_si256(bytes, 1);
    auto* o = reinterpret_cast<__m256i*>(out);
    _mm256_storeu_si256(o, _mm256_cvtepu8_epi32(low));
    _mm256_storeu_si256(o + 1, _mm256_cvtepu8_epi32(_mm_srli_si128(low, 8)));
    _mm256_storeu_si256(o + 2, _mm256_cvtepu8_epi32(high));
    _mm256_storeu_si256(o + 3, _mm256_cvtepu8_epi32(_mm_srli_si128(high, 8)));
}

// Eight characters decoded from the 64 bytes at p, and the bytes they
// took; none when the leads of the eight lie too far apart to gather,
// which only input that is not well-formed has.
struct decoded_step {
    __m256i chars;
    unsigned advance;
};

HK_AVX2 inline std::optional<decoded_step> decode_step(const unsigned char* p) {
    // Spreads the low byte of each lane over the lane, counting up: the
    // positions of a character's four bytes from the position of its lead.
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12,
                                            0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12);
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    std::uint64_t leads = leads_of(first) | std::uint64_t{leads_of(second)} << 32;
    std::array<unsigned, STEP + 1> at;
    for (unsigned& position : at) {
        position = static_cast<unsigned>(std::countr_zero(leads));
        leads &= leads - 1;
    }
    // Each half gathers from the 16 bytes at its first lead.
    if (at[STEP] > 48) return std::nullopt;
    const __m128i from_first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at[0]));
    const __m128i from_fifth = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at[4]));
    const __m256i lead_at = _mm256_setr_epi32(
        0, static_cast<int>(at[1] - at[0]), static_cast<int>(at[2] - at[0]),
        static_cast<int>(at[3] - at[0]), 0, static_cast<int>(at[5] - at[4]),
        static_cast<int>(at[6] - at[4]), static_cast<int>(at[7] - at[4]));
    const __m256i gather = _mm256_add_epi32(_mm256_shuffle_epi8(lead_at, spread), set1(0x03020100));
    const __m256i window =
        _mm256_inserti128_si256(_mm256_castsi128_si256(from_first), from_fifth, 1);
    return decoded_step{assemble(_mm256_shuffle_epi8(window, gather)), at[STEP]};
}

template <typename Ch>
HK_AVX2 void from_utf8(const unsigned char* in, std::size_t n, Ch* out, std::size_t chars,
                       void (*finish)(const unsigned char*, std::size_t, Ch*, std::size_t)) {
    std::size_t i = 0;
    std::size_t k = 0;
    // A step reads 64 bytes and writes 8 characters (32 when all ASCII).
    while (i + 64 <= n && k + STEP <= chars) {
        const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        if (_mm256_movemask_epi8(first) == 0 && k + 32 <= chars) {
            store_ascii(out + k, first);
            i += 32;
            k += 32;
            continue;
        }
        const std::optional<decoded_step> step = decode_step(in + i);
        if (!step) break;
        store_chars(out + k, step->chars);
        k += STEP;
        i += step->advance;
    }
    // The last bytes, fewer than a step reads: steps over a copy of them
    // followed by NULs, each writing what is left of the characters.
    if (n - i < 64) {
        unsigned char padded[128] = {};
        std::copy(in + i, in + n, padded);
        const std::size_t left = n - i;
        std::size_t j = 0;
        while (j < left && k < chars) {
            const std::optional<decoded_step> step = decode_step(padded + j);
            if (!step) break;
            Ch decoded[STEP];
            store_chars(decoded, step->chars);
            const std::size_t take = std::min(STEP, chars - k);
            std::copy(decoded, decoded + take, out + k);
            k += take;
            j += step->advance;
        }
        i += std::min(j, left);
    }
    finish(in + i, n - i, out + k, chars - k);
}

HK_AVX2 void utf8_to_ucs1(const unsigned char* in, std::size_t n, std::uint8_t* out,
                          std::size_t chars) {
    from_utf8(in, n, out, chars, utf8_to_ucs1_portable);
}
HK_AVX2 void utf8_to_ucs2(const unsigned char* in, std::size_t n, std::uint16_t* out,
                          std::size_t chars) {
    from_utf8(in, n, out, chars, utf8_to_ucs2_portable);
}
HK_AVX2 void utf8_to_ucs4(const unsigned char* in, std::size_t n, std::uint32_t* out,
                          std::size_t chars) {
    from_utf8(in, n, out, chars, utf8_to_ucs4_portable);
}

}  // namespace

extern const text_ops avx2_text_ops = {
    .path = hksimd::isa::avx2,
    .ucs1_to_utf8 = ucs1_to_utf8,
    .ucs2_to_utf8 = ucs2_to_utf8,
    .ucs4_to_utf8 = ucs4_to_utf8,
    .count_utf8 = count_utf8,
    .utf8_to_ucs1 = utf8_to_ucs1,
    .utf8_to_ucs2 = utf8_to_ucs2,
    .utf8_to_ucs4 = utf8_to_ucs4,
};

}  // namespace hkpy

#endif
