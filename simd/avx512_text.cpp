// The transforms between str storage and UTF-8 with AVX-512: sixteen
// characters a step, their UTF-8 forms built side by side in 32-bit lanes
// and packed together by a byte compress (encoding), or the lead bytes of
// sixteen characters found by a compress of their positions and each
// character's bytes gathered into its lane by one permute (decoding). What
// is shorter than a step, as in most short strings, is read and written
// with masks, which touch no byte outside the mask.
#if defined(__x86_64__)

// GCC 12 starts many AVX-512 intrinsics' results from an "undefined"
// register that it initialises from itself, which its warnings about
// uninitialised values misread at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <bit>

#include "simd/text.h"

#define HK_AVX512 \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512cd,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")))

namespace hkpy {

namespace {

constexpr std::size_t STEP = 16;  // characters a step

// The characters of s present in the mask, in 32-bit lanes; the others 0.
HK_AVX512 inline __m512i widen(const std::uint8_t* s, __mmask16 present) {
    return _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(present, s));
}
HK_AVX512 inline __m512i widen(const std::uint16_t* s, __mmask16 present) {
    return _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(present, s));
}
HK_AVX512 inline __m512i widen(const std::uint32_t* s, __mmask16 present) {
    return _mm512_maskz_loadu_epi32(present, s);
}

// The first n of 16 lanes, or of 64 bytes.
HK_AVX512 inline __mmask16 first_lanes(std::size_t n) {
    return n >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << n) - 1);
}
HK_AVX512 inline __mmask64 first_bytes(std::size_t n) {
    return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}

// The UTF-8 form of each character in its lane, ending at the lane's top
// byte, the bytes below the form zero. Every form is cut from the same
// four six-bit fields of the character (one multishift), each form's
// length told by the character's leading zero bits: they pick which of
// the fields it keeps and the bits that mark its lead and continuation
// bytes, a word each from a table of 32 by that count. The top byte is
// always the form's; the others are when they are not zero, as no byte of
// a longer form is.
HK_AVX512 inline __m512i utf8_forms(__m512i c) {
    // Bits 18, 12, 6 and 0 of each character up, lowest byte first.
    const __m512i fields =
        _mm512_set1_epi64(static_cast<long long>(0x20262C3200060C12ull));
    // By leading zeros: 32 (U+0000) and 25-31 one byte, 21-24 two, 16-20
    // three, 11-15 four; none has fewer.
    const __m512i keep_low = _mm512_setr_epi32(
        0x7F000000, 0x3F3F3F3F, 0x3F3F3F3F, 0x3F3F3F3F, 0x3F3F3F3F, 0x3F3F3F3F, 0x3F3F3F3F,
        0x3F3F3F3F, 0x3F3F3F3F, 0x3F3F3F3F, 0x3F3F3F3F, 0x3F3F3F3F, 0x3F3F3F3F, 0x3F3F3F3F,
        0x3F3F3F3F, 0x3F3F3F3F);
    const __m512i keep_high = _mm512_setr_epi32(
        0x3F3F0F00, 0x3F3F0F00, 0x3F3F0F00, 0x3F3F0F00, 0x3F3F0F00, 0x3F1F0000, 0x3F1F0000,
        0x3F1F0000, 0x3F1F0000, 0x7F000000, 0x7F000000, 0x7F000000, 0x7F000000, 0x7F000000,
        0x7F000000, 0x7F000000);
    const __m512i marks_low = _mm512_setr_epi32(
        0, static_cast<int>(0x808080F0u), static_cast<int>(0x808080F0u),
        static_cast<int>(0x808080F0u), static_cast<int>(0x808080F0u),
        static_cast<int>(0x808080F0u), static_cast<int>(0x808080F0u),
        static_cast<int>(0x808080F0u), static_cast<int>(0x808080F0u),
        static_cast<int>(0x808080F0u), static_cast<int>(0x808080F0u),
        static_cast<int>(0x808080F0u), static_cast<int>(0x808080F0u),
        static_cast<int>(0x808080F0u), static_cast<int>(0x808080F0u),
        static_cast<int>(0x808080F0u));
    const __m512i marks_high = _mm512_setr_epi32(
        static_cast<int>(0x8080E000u), static_cast<int>(0x8080E000u),
        static_cast<int>(0x8080E000u), static_cast<int>(0x8080E000u),
        static_cast<int>(0x8080E000u), static_cast<int>(0x80C00000u),
        static_cast<int>(0x80C00000u), static_cast<int>(0x80C00000u),
        static_cast<int>(0x80C00000u), 0, 0, 0, 0, 0, 0, 0);
    const __m512i zeros = _mm512_lzcnt_epi32(c);
    const __m512i keep = _mm512_permutex2var_epi32(keep_low, zeros, keep_high);
    const __m512i marks = _mm512_permutex2var_epi32(marks_low, zeros, marks_high);
    // (fields & keep) | marks
    return _mm512_ternarylogic_epi32(_mm512_multishift_epi64_epi8(fields, c), keep, marks, 0xEA);
}

// The step's forms packed in order at out; returns their length. A whole
// step may write all 64 bytes, within the room of 4 a character.
HK_AVX512 inline std::size_t put_forms(__m512i c, __mmask64 present, unsigned char* out,
                                        bool whole) {
    constexpr __mmask64 TOPS = 0x8888888888888888u;
    const __m512i forms = utf8_forms(c);
    const __mmask64 used = (_mm512_test_epi8_mask(forms, forms) | TOPS) & present;
    const __m512i packed = _mm512_maskz_compress_epi8(used, forms);
    const auto bytes = static_cast<std::size_t>(std::popcount(used));
    if (whole)
        _mm512_storeu_si512(out, packed);
    else
        _mm512_mask_storeu_epi8(out, first_bytes(bytes), packed);
    return bytes;
}

// The lanes of surrogates, which have no form.
HK_AVX512 inline unsigned surrogates_of(__m512i c) {
    const __m512i from_d800 = _mm512_sub_epi32(c, _mm512_set1_epi32(0xD800));
    return _mm512_cmplt_epu32_mask(from_d800, _mm512_set1_epi32(0x800));
}

template <typename Ch>
HK_AVX512 utf8_stretch to_utf8(const Ch* s, std::size_t n, unsigned char* out) {
    std::size_t written = 0;
    std::size_t i = 0;
    for (; n - i >= STEP; i += STEP) {
        const __m512i c = widen(s + i, __mmask16{0xFFFF});
        const unsigned surrogates = surrogates_of(c);
        if (surrogates != 0) {
            const auto count = static_cast<std::size_t>(std::countr_zero(surrogates));
            written += put_forms(c, first_bytes(4 * count), out + written, false);
            return {i + count, written};
        }
        written += put_forms(c, ~__mmask64{0}, out + written, true);
    }
    if (i == n) return {n, written};
    const __m512i c = widen(s + i, first_lanes(n - i));
    const unsigned surrogates = surrogates_of(c) & first_lanes(n - i);
    const std::size_t count =
        surrogates != 0 ? static_cast<std::size_t>(std::countr_zero(surrogates)) : n - i;
    written += put_forms(c, first_bytes(4 * count), out + written, false);
    return {i + count, written};
}

HK_AVX512 utf8_stretch ucs1_to_utf8(const std::uint8_t* s, std::size_t n, unsigned char* out) {
    return to_utf8(s, n, out);
}
HK_AVX512 utf8_stretch ucs2_to_utf8(const std::uint16_t* s, std::size_t n, unsigned char* out) {
    return to_utf8(s, n, out);
}
HK_AVX512 utf8_stretch ucs4_to_utf8(const std::uint32_t* s, std::size_t n, unsigned char* out) {
    return to_utf8(s, n, out);
}

HK_AVX512 inline __mmask64 leads_of(__m512i bytes) {
    // Every byte but the continuation bytes 80-BF, which are -128 to -65
    // as signed bytes.
    return _mm512_cmpgt_epi8_mask(bytes, _mm512_set1_epi8(-65));
}

HK_AVX512 void count_utf8(const unsigned char* in, std::size_t n, utf8_census& census) {
    // The bytes that tell the width, by the smallest byte of each class.
    __mmask64 high = 0;
    __mmask64 wide = 0;
    __mmask64 astral = 0;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < n; i += 64) {
        const __mmask64 present = first_bytes(n - i);
        const __m512i bytes = _mm512_maskz_loadu_epi8(present, in + i);
        chars += static_cast<std::size_t>(std::popcount(leads_of(bytes) & present));
        high |= _mm512_movepi8_mask(bytes);
        wide |= _mm512_cmpge_epu8_mask(bytes, _mm512_set1_epi8(static_cast<char>(0xC4)));
        astral |= _mm512_cmpge_epu8_mask(bytes, _mm512_set1_epi8(static_cast<char>(0xF0)));
    }
    census.chars += chars;
    const unsigned largest = astral != 0 ? 0xF0 : wide != 0 ? 0xC4 : high != 0 ? 0x80 : 0;
    census.widest = std::max(census.widest, widest_for_byte(largest));
}

// The characters whose bytes are gathered in the lanes of `bytes`, lead
// byte lowest. Each is assembled as if it had four bytes (the lead's
// payload, then six bits of each of the next three bytes) and shifted
// right past the bytes it does not have; the high nibble of the lead picks
// the payload mask and the shift.
HK_AVX512 inline __m512i assemble(__m512i bytes) {
    const __m512i nibble = _mm512_and_si512(_mm512_srli_epi32(bytes, 4), _mm512_set1_epi32(0x0F));
    const __m512i payload_masks = _mm512_broadcast_i32x4(
        _mm_setr_epi8(0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x1F,
                      0x1F, 0x0F, 0x07));
    const __m512i shifts = _mm512_broadcast_i32x4(
        _mm_setr_epi8(18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 12, 12, 6, 0));
    const __m512i low = _mm512_set1_epi32(0xFF);
    const __m512i payload_mask = _mm512_and_si512(_mm512_shuffle_epi8(payload_masks, nibble), low);
    const __m512i shift = _mm512_and_si512(_mm512_shuffle_epi8(shifts, nibble), low);
    const __m512i b0 = _mm512_slli_epi32(_mm512_and_si512(bytes, payload_mask), 18);
    const __m512i b1 = _mm512_and_si512(_mm512_slli_epi32(bytes, 4), _mm512_set1_epi32(0x3F << 12));
    const __m512i b2 = _mm512_and_si512(_mm512_srli_epi32(bytes, 10), _mm512_set1_epi32(0x3F << 6));
    const __m512i b3 = _mm512_and_si512(_mm512_srli_epi32(bytes, 24), _mm512_set1_epi32(0x3F));
    const __m512i bits = _mm512_or_si512(_mm512_or_si512(b0, b1), _mm512_or_si512(b2, b3));
    return _mm512_srlv_epi32(bits, shift);
}

// The characters of the lanes present in the mask, at their width.
HK_AVX512 inline void store_chars(std::uint8_t* out, __m512i chars, __mmask16 present) {
    _mm_mask_storeu_epi8(out, present, _mm512_cvtepi32_epi8(chars));
}
HK_AVX512 inline void store_chars(std::uint16_t* out, __m512i chars, __mmask16 present) {
    _mm256_mask_storeu_epi16(out, present, _mm512_cvtepi32_epi16(chars));
}
HK_AVX512 inline void store_chars(std::uint32_t* out, __m512i chars, __mmask16 present) {
    _mm512_mask_storeu_epi32(out, present, chars);
}

// 64 ASCII bytes as characters.
HK_AVX512 inline void store_ascii(std::uint8_t* out, __m512i bytes) {
    _mm512_storeu_si512(out, bytes);
}
HK_AVX512 inline void store_ascii(std::uint16_t* out, __m512i bytes) {
    _mm512_storeu_si512(out, _mm512_cvtepu8_epi16(_mm512_castsi512_si256(bytes)));
    _mm512_storeu_si512(out + 32, _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(bytes, 1)));
}
HK_AVX512 inline void store_ascii(std::uint32_t* out, __m512i bytes) {
    _mm512_storeu_si512(out, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(bytes, 0)));
    _mm512_storeu_si512(out + 16, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(bytes, 1)));
    _mm512_storeu_si512(out + 32, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(bytes, 2)));
    _mm512_storeu_si512(out + 48, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(bytes, 3)));
}

template <typename Ch>
HK_AVX512 void from_utf8(const unsigned char* in, std::size_t n, Ch* out, std::size_t chars,
                         void (*finish)(const unsigned char*, std::size_t, Ch*, std::size_t)) {
    const __m512i positions = _mm512_set_epi8(
        63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
        40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,
        17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    // Spreads the low byte of each lane over the lane, counting up: the
    // positions of a character's four bytes from the position of its lead.
    const __m512i spread = _mm512_broadcast_i32x4(
        _mm_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12));
    const __m512i count_up = _mm512_set1_epi32(0x03020100);
    std::size_t i = 0;
    std::size_t k = 0;
    // A step reads up to 64 bytes and writes up to 16 characters (64 when
    // all are ASCII).
    while (i < n && k < chars) {
        const bool whole = n - i >= 64;
        const __m512i bytes = _mm512_maskz_loadu_epi8(first_bytes(n - i), in + i);
        if (whole && _mm512_movepi8_mask(bytes) == 0 && k + 64 <= chars) {
            store_ascii(out + k, bytes);
            i += 64;
            k += 64;
            continue;
        }
        const __mmask64 leads = leads_of(bytes) & first_bytes(n - i);
        // The characters whose bytes all lie in the step: each one's end is
        // the next lead, or the end of the input.
        const int complete = std::popcount(leads) - (whole ? 1 : 0);
        const int take = std::min({static_cast<int>(STEP), complete, static_cast<int>(chars - k)});
        if (take <= 0) break;  // only in input that is not well-formed
        const __m512i lead_at = _mm512_maskz_compress_epi8(leads, positions);
        const __m512i gather = _mm512_add_epi32(
            _mm512_shuffle_epi8(_mm512_cvtepu8_epi32(_mm512_castsi512_si128(lead_at)), spread),
            count_up);
        store_chars(out + k, assemble(_mm512_permutexvar_epi8(gather, bytes)),
                    first_lanes(static_cast<std::size_t>(take)));
        k += static_cast<std::size_t>(take);
        const std::uint64_t next = _pdep_u64(std::uint64_t{1} << take, leads);
        i = next != 0 ? i + static_cast<std::size_t>(std::countr_zero(next)) : n;
    }
    finish(in + i, n - i, out + k, chars - k);
}

HK_AVX512 void utf8_to_ucs1(const unsigned char* in, std::size_t n, std::uint8_t* out,
                            std::size_t chars) {
    from_utf8(in, n, out, chars, utf8_to_ucs1_portable);
}
HK_AVX512 void utf8_to_ucs2(const unsigned char* in, std::size_t n, std::uint16_t* out,
                            std::size_t chars) {
    from_utf8(in, n, out, chars, utf8_to_ucs2_portable);
}
HK_AVX512 void utf8_to_ucs4(const unsigned char* in, std::size_t n, std::uint32_t* out,
                            std::size_t chars) {
    from_utf8(in, n, out, chars, utf8_to_ucs4_portable);
}

}  // namespace

extern const text_ops avx512_text_ops = {
    .path = hksimd::isa::avx512,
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
