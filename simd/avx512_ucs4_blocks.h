// Plain blocks from UCS-4 (values in the host's byte order, as glibc's
// iconv hands them from one step to the next) to BIG5-HKSCS with AVX-512,
// the values read straight as vectors of sixteen 32-bit lanes. Both builds
// share them; each brings the step that finds the codes (a `Lookup`, as
// simd/avx512_utf8_blocks.h describes it): the direct table or the table
// search (avx512_big5.cpp).
//
// One block, of up to sixteen vectors:
// - Read vectors while the values from 0x80 up among them, packed
//   together, fit one search of sixty-four: a search's latency is long
//   and its lanes are cheap, so in text that is mostly ASCII a block takes
//   many vectors. The first value that ends the run (a composition letter,
//   NUL in string mode) ends the block before it.
// - Find the packed values' codes at once; the first without one (every
//   value that is no character among them) ends the block before it.
// - Write two vectors at a time: vectors of nothing but ASCII narrowed to
//   bytes; otherwise each value becomes a 16-bit word, high byte first (a
//   code, or 0 and the ASCII byte), a compress drops the zero bytes of the
//   ASCII words, and one masked store writes exactly the bytes made.
//
// The input's last values, or the room's, go in blocks of their own with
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

inline constexpr size_t BLOCK_VECTORS = 16;
inline constexpr size_t BLOCK_VALUES = 16 * BLOCK_VECTORS;
// A block writes two bytes a value at most.
inline constexpr size_t BLOCK_OUT = 2 * BLOCK_VALUES;
// Values from 0x80 up that one block searches at most.
inline constexpr unsigned SEARCHED_MAX = 64;

struct block_done {
    size_t values;  // read, up to where it ended
    size_t written;
    bool stopped;  // at a value that ends the run
};

// Sixteen lanes of the block, `count` bits of them set from `from` on.
HK_AVX512 __mmask16 lanes_from(size_t count, size_t from) {
    return static_cast<__mmask16>(below(count > from ? count - from : 0));
}

// The lanes that end a run whatever their code: a composition letter, NUL
// in string mode.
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

// What a block reads: per vector its lanes from 0x80 up, packed in cps in
// order; the vectors and values it takes.
struct block_reading {
    __mmask16 wide[BLOCK_VECTORS];
    unsigned vectors = 0;
    unsigned packed = 0;
    size_t end = 0;
    bool stopped = false;
};

// Compresses and expands go through registers: from and to memory they
// are many times slower on some processors.
HK_AVX512 block_reading read_block(const unsigned char* in, size_t count, uint32_t* cps,
                                   const plain_block_limits& limits) {
    block_reading r;
    for (; r.vectors < BLOCK_VECTORS && r.end < count; ++r.vectors) {
        const unsigned k = r.vectors;
        const __mmask16 lanes = lanes_from(count, 16 * k);
        const __m512i v = _mm512_maskz_loadu_epi32(lanes, in + 64 * k);
        __mmask16 wide = _mm512_mask_cmpge_epu32_mask(lanes, v, words_of(0x80));
        if (r.packed + static_cast<unsigned>(std::popcount(wide)) > SEARCHED_MAX) break;
        __mmask16 taken = lanes;
        if (const __mmask16 stops = stops_of(v, lanes, limits); stops != 0) {
            taken = static_cast<__mmask16>(below(static_cast<size_t>(std::countr_zero(stops))));
            wide &= taken;
            r.stopped = true;
        }
        _mm512_storeu_si512(cps + r.packed, _mm512_maskz_compress_epi32(wide, v));
        r.packed += static_cast<unsigned>(std::popcount(wide));
        r.wide[k] = wide;
        r.end += static_cast<size_t>(std::popcount(taken));
        if (r.stopped) {
            ++r.vectors;
            break;
        }
    }
    return r;
}

// Ends the block at the first packed value without a code.
HK_AVX512 void end_at_first_without_code(block_reading& r, const uint32_t* codes) {
    uint64_t without_code = 0;
    for (unsigned k = 0; k < (r.packed + 15) / 16; ++k)
        without_code |= uint64_t{_mm512_testn_epi32_mask(_mm512_load_si512(codes + 16 * k),
                                                         words_of(0xFFFF))}
                        << (16 * k);
    without_code &= below(r.packed);
    if (without_code == 0) return;
    unsigned j = static_cast<unsigned>(std::countr_zero(without_code));
    for (unsigned k = 0; k < r.vectors; ++k) {
        const auto here = static_cast<unsigned>(std::popcount(r.wide[k]));
        if (j < here) {
            const auto lane = static_cast<unsigned>(std::countr_zero(_pdep_u32(1u << j, r.wide[k])));
            r.wide[k] &= static_cast<__mmask16>(below(lane));
            r.end = 16 * k + lane;
            r.vectors = k + 1;
            r.stopped = true;
            return;
        }
        j -= here;
    }
}

// Writes the values of vectors k and k + 1 up to the block's end, their
// codes from `codes` on; returns the bytes written.
HK_AVX512 size_t write_pair(const unsigned char* in, const block_reading& r, unsigned k,
                            const uint32_t* codes, unsigned char* out) {
    const __mmask16 lanes[2] = {lanes_from(r.end, 16 * k), lanes_from(r.end, 16 * k + 16)};
    const __mmask16 wide[2] = {r.wide[k], k + 1 < r.vectors ? r.wide[k + 1] : __mmask16{0}};
    __m512i v[2];
    for (unsigned h = 0; h < 2; ++h) v[h] = _mm512_maskz_loadu_epi32(lanes[h], in + 64 * (k + h));
    // The lanes taken are the first ones: the second vector has some only
    // where the first is whole.
    const auto taken = static_cast<size_t>(std::popcount(lanes[0]) + std::popcount(lanes[1]));
    if ((wide[0] | wide[1]) == 0) {
        const __m256i bytes = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm512_cvtepi32_epi8(v[0])), _mm512_cvtepi32_epi8(v[1]), 1);
        _mm256_mask_storeu_epi8(out, static_cast<__mmask32>(below(taken)), bytes);
        return taken;
    }
    __m256i words[2];
    for (unsigned h = 0; h < 2; ++h) {
        const __m512i lane_codes = _mm512_maskz_expand_epi32(wide[h], _mm512_loadu_si512(codes));
        codes += std::popcount(wide[h]);
        words[h] = _mm512_cvtepi32_epi16(_mm512_mask_blend_epi32(wide[h], v[h], lane_codes));
    }
    const __m512i swap_bytes = _mm512_set4_epi32(0x0E0F0C0D, 0x0A0B0809, 0x06070405, 0x02030001);
    const __m512i put = _mm512_shuffle_epi8(
        _mm512_inserti64x4(_mm512_castsi256_si512(words[0]), words[1], 1), swap_bytes);
    // Of each lane's word: the first byte where it holds a code, the second
    // always.
    const uint32_t both_wide = wide[0] | uint32_t{wide[1]} << 16;
    const __mmask64 keep =
        _pdep_u64(both_wide, 0x5555555555555555ull) | (below(2 * taken) & 0xAAAAAAAAAAAAAAAAull);
    const auto kept = static_cast<size_t>(std::popcount(keep));
    _mm512_mask_storeu_epi8(out, below(kept), _mm512_maskz_compress_epi8(keep, put));
    return kept;
}

// One block of at most `count` values (count at most BLOCK_VALUES) at in,
// the room at out two bytes a value.
template <class Lookup>
HK_AVX512 block_done convert_block(const Lookup& lookup, const unsigned char* in, size_t count,
                                   unsigned char* out, const plain_block_limits& limits) {
    alignas(64) uint32_t cps[SEARCHED_MAX + 16];
    alignas(64) uint32_t codes[SEARCHED_MAX + 16];
    block_reading r = read_block(in, count, cps, limits);
    if (r.packed > 0) {
        find_packed_codes(lookup, cps, r.packed, codes);
        end_at_first_without_code(r, codes);
    }
    size_t written = 0;
    const uint32_t* pair_codes = codes;
    for (unsigned k = 0; k < r.vectors; k += 2) {
        written += write_pair(in, r, k, pair_codes, out + written);
        pair_codes += std::popcount(r.wide[k]);
        if (k + 1 < r.vectors) pair_codes += std::popcount(r.wide[k + 1]);
    }
    return {r.end, written, r.stopped};
}

// Where a call of the blocks stands, in values read and bytes written.
struct blocks_progress {
    size_t values = 0;
    size_t written = 0;
    bool stopped = false;
};

HK_AVX512 void take(blocks_progress& p, const block_done& b) {
    p.values += b.values;
    p.written += b.written;
    p.stopped = b.stopped;
}

// Whether whole blocks are left to run.
inline bool whole_blocks_left(const blocks_progress& p, size_t values, size_t room) {
    return !p.stopped && values - p.values >= BLOCK_VALUES && room - p.written >= BLOCK_OUT;
}

// Whole blocks, at most `most`, while the input has a block and the room
// the most it writes.
template <class Lookup>
HK_AVX512 void run_blocks(const Lookup& lookup, blocks_progress& p, const unsigned char* in,
                          size_t values, unsigned char* out, size_t room, size_t most,
                          const plain_block_limits& limits) {
    for (; most > 0 && whole_blocks_left(p, values, room); --most)
        take(p, convert_block(lookup, in + 4 * p.values, BLOCK_VALUES, out + p.written, limits));
}

// After the whole blocks, blocks of what is left of the input or of the
// room (two bytes a value).
template <class Lookup>
HK_AVX512 plain_block_done finish_blocks(const Lookup& lookup, blocks_progress p,
                                         const unsigned char* in, size_t values,
                                         unsigned char* out, size_t room,
                                         const plain_block_limits& limits) {
    while (!p.stopped) {
        const size_t count = std::min({values - p.values, (room - p.written) / 2, BLOCK_VALUES});
        if (count == 0) break;
        take(p, convert_block(lookup, in + 4 * p.values, count, out + p.written, limits));
    }
    return {4 * p.values, p.written, 0};
}

}  // namespace hkconv::from_ucs4

#endif
