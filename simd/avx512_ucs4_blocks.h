// Plain blocks from UCS-4 (values in the host's byte order, as glibc's
// iconv hands them from one step to the next) to BIG5-HKSCS with AVX-512:
// sixty-four values a block, read straight as four vectors of 32-bit lanes.
// Both builds share them; each brings the step that finds the codes (a
// `Lookup`, as simd/avx512_utf8_blocks.h describes it): the direct table or
// the table search (avx512_big5.cpp).
//
// One block:
// - A block of nothing but ASCII narrows its lanes to bytes, stored as
//   they are.
// - Otherwise the values from 0x80 up are packed together and their codes
//   found, up to sixty-four at once. The first value that ends the run (a
//   composition letter, NUL in string mode, one without a code, which every
//   value that is no character is) ends the block before it.
// - Each value becomes a 16-bit word, high byte first: a code, or 0 and the
//   ASCII byte; a compress drops the zero bytes of the ASCII words, and one
//   masked store writes exactly the bytes made.
//
// The input's last values, or the room's, go in a block of their own with
// masked loads that read nothing past them. The blocks end before a letter
// whatever follows it: the character step decides on it.
#pragma once

#if defined(__x86_64__)

#include <algorithm>
#include <bit>

#include "generic_iconv/plain_blocks.h"
#include "simd/avx512.h"
#include "simd/avx512_utf8_blocks.h"

namespace hkconv::from_ucs4 {

inline constexpr size_t BLOCK_VALUES = 64;
inline constexpr size_t VECTORS = BLOCK_VALUES / 16;
// A block writes two bytes a value at most.
inline constexpr size_t BLOCK_OUT = 2 * BLOCK_VALUES;

struct block_done {
    size_t values;  // read, up to where it ended
    size_t written;
};

// Sixteen lanes of the block, `count` bits of them set from `from` on.
HK_AVX512 __mmask16 lanes_from(size_t count, size_t from) {
    return static_cast<__mmask16>(below(count > from ? count - from : 0));
}

// The lanes that end a run whatever their code: a composition letter, NUL
// in string mode. A value that is no character has no code either, which
// ends the run as well.
HK_AVX512 __mmask16 stops_of(__m512i v, __mmask16 lanes, const plain_block_limits& limits) {
    __mmask16 stops = _mm512_cmpge_epu32_mask(v, words_of(limits.compose_lo)) &
                      _mm512_cmple_epu32_mask(v, words_of(limits.compose_hi));
    if (limits.stop_at_nul) stops |= _mm512_testn_epi32_mask(v, v);
    return static_cast<__mmask16>(stops & lanes);
}

// The codes of the n values packed at cps (n from 1 to 64), found V vectors
// at a time.
template <class Lookup>
HK_AVX512 void find_packed_codes(const Lookup& lookup, const uint32_t* cps, unsigned n,
                                 uint32_t* codes) {
    switch ((n + 15) / 16) {
    case 1: from_utf8::find_packed<1>(lookup, cps, n, codes); break;
    case 2: from_utf8::find_packed<2>(lookup, cps, n, codes); break;
    case 3: from_utf8::find_packed<3>(lookup, cps, n, codes); break;
    default: from_utf8::find_packed<4>(lookup, cps, n, codes); break;
    }
}

// Compresses and expands go through registers: from and to memory they
// are many times slower on some processors.

// Writes the first `end` values of half a block (two vectors): the words
// of ASCII lanes one byte, of the others two. Returns the bytes written.
HK_AVX512 size_t write_half(const __m512i* v, const uint32_t* codes, uint64_t wide, size_t end,
                            unsigned half, unsigned char* out) {
    const __m512i swap_bytes = _mm512_set4_epi32(0x0E0F0C0D, 0x0A0B0809, 0x06070405, 0x02030001);
    __m256i words[2];
    for (unsigned h = 0; h < 2; ++h) {
        const unsigned k = 2 * half + h;
        const auto wide_lanes = static_cast<__mmask16>(wide >> (16 * k));
        const __m512i lane_codes = _mm512_maskz_expand_epi32(
            wide_lanes, _mm512_loadu_si512(codes + std::popcount(wide & below(16 * k))));
        words[h] = _mm512_cvtepi32_epi16(_mm512_mask_blend_epi32(wide_lanes, v[k], lane_codes));
    }
    const __m512i put = _mm512_shuffle_epi8(
        _mm512_inserti64x4(_mm512_castsi256_si512(words[0]), words[1], 1), swap_bytes);
    const auto lanes = static_cast<uint32_t>(below(end > 32 * half ? end - 32 * half : 0));
    const auto wide_half = static_cast<uint32_t>(wide >> (32 * half)) & lanes;
    // A code's high byte came first in its word by the swap, an ASCII byte
    // second: the word's first byte is kept for codes, its second always.
    const __mmask64 keep = _pdep_u64(wide_half, 0x5555555555555555ull) |
                           _pdep_u64(lanes, 0xAAAAAAAAAAAAAAAAull);
    const auto kept = static_cast<size_t>(std::popcount(keep));
    _mm512_mask_storeu_epi8(out, below(kept), _mm512_maskz_compress_epi8(keep, put));
    return kept;
}

// One block of `count` values (at most 64) at in.
template <class Lookup>
HK_AVX512 block_done convert_block(const Lookup& lookup, const unsigned char* in, size_t count,
                                   unsigned char* out, const plain_block_limits& limits) {
    __m512i v[VECTORS];
    uint64_t wide = 0;
    uint64_t stops = 0;
    for (unsigned k = 0; k < VECTORS; ++k) {
        const __mmask16 lanes = lanes_from(count, 16 * k);
        v[k] = _mm512_maskz_loadu_epi32(lanes, in + 64 * k);
        wide |= uint64_t{_mm512_mask_cmpge_epu32_mask(lanes, v[k], words_of(0x80))} << (16 * k);
        stops |= uint64_t{stops_of(v[k], lanes, limits)} << (16 * k);
    }
    if ((wide | stops) == 0) {
        for (unsigned k = 0; k < VECTORS; ++k)
            _mm512_mask_cvtepi32_storeu_epi8(out + 16 * k, lanes_from(count, 16 * k), v[k]);
        return {count, count};
    }
    size_t end = stops != 0 ? static_cast<size_t>(std::countr_zero(stops)) : count;
    wide &= below(end);
    if (wide != 0) {
        alignas(64) uint32_t cps[BLOCK_VALUES + 16];
        alignas(64) uint32_t codes[BLOCK_VALUES + 16];
        unsigned n = 0;
        for (unsigned k = 0; k < VECTORS; ++k) {
            const auto wide_lanes = static_cast<__mmask16>(wide >> (16 * k));
            _mm512_storeu_si512(cps + n, _mm512_maskz_compress_epi32(wide_lanes, v[k]));
            n += static_cast<unsigned>(std::popcount(wide_lanes));
        }
        find_packed_codes(lookup, cps, n, codes);
        // The run ends at the first value without a code.
        uint64_t without_code = 0;
        for (unsigned k = 0; k < (n + 15) / 16; ++k) {
            const __m512i found = _mm512_load_si512(codes + 16 * k);
            without_code |= uint64_t{_mm512_testn_epi32_mask(found, words_of(0xFFFF))} << (16 * k);
        }
        without_code &= below(n);
        if (without_code != 0) {
            const uint64_t first = _pdep_u64(without_code & -without_code, wide);
            end = static_cast<size_t>(std::countr_zero(first));
            wide &= below(end);
        }
        size_t written = write_half(v, codes, wide, end, 0, out);
        if (end > 32) written += write_half(v, codes, wide, end, 1, out + written);
        return {end, written};
    }
    // ASCII up to the value that stops the run.
    for (unsigned k = 0; k < VECTORS; ++k)
        _mm512_mask_cvtepi32_storeu_epi8(out + 16 * k, lanes_from(end, 16 * k), v[k]);
    return {end, end};
}

// Where a call of the blocks stands, in values read and bytes written.
struct blocks_progress {
    size_t values = 0;
    size_t written = 0;
    bool ended = false;  // a block ended before its end
};

// Whole blocks, at most `most` (counted down), while the input has a block
// and the room the most it writes.
template <class Lookup>
HK_AVX512 void run_blocks(const Lookup& lookup, blocks_progress& p, const unsigned char* in,
                          size_t values, unsigned char* out, size_t room, size_t most,
                          const plain_block_limits& limits) {
    while (most > 0 && !p.ended && values - p.values >= BLOCK_VALUES &&
           room - p.written >= BLOCK_OUT) {
        --most;
        const block_done b =
            convert_block(lookup, in + 4 * p.values, BLOCK_VALUES, out + p.written, limits);
        p.values += b.values;
        p.written += b.written;
        p.ended = b.values < BLOCK_VALUES;
    }
}

// Whether whole blocks are left to run.
inline bool whole_blocks_left(const blocks_progress& p, size_t values, size_t room) {
    return !p.ended && values - p.values >= BLOCK_VALUES && room - p.written >= BLOCK_OUT;
}

// After the whole blocks, one block of what is left of the input or of the
// room (two bytes a value), if any.
template <class Lookup>
HK_AVX512 plain_block_done finish_blocks(const Lookup& lookup, blocks_progress p,
                                         const unsigned char* in, size_t values,
                                         unsigned char* out, size_t room,
                                         const plain_block_limits& limits) {
    const size_t count = std::min({values - p.values, (room - p.written) / 2, BLOCK_VALUES});
    if (!p.ended && count > 0) {
        const block_done b = convert_block(lookup, in + 4 * p.values, count, out + p.written, limits);
        p.values += b.values;
        p.written += b.written;
    }
    return {4 * p.values, p.written, 0};
}

}  // namespace hkconv::from_ucs4

#endif
