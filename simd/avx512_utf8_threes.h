// Plain blocks from UTF-8 of ASCII and three-byte characters alone, the
// shape of most Chinese text, for a lookup that decodes such blocks by
// their own steps (a Lookup with `threes`, avx512_utf8_blocks.h) and
// gives the code of one code point below 0x10000 by one load:
//   static uint16_t code_of(uint32_t cp)
// On this processor a gather of eight lanes costs about as much as a
// dozen loads and the arithmetic that packs their codes, and sits in the
// block's chain: the codes here come from loads, eight at a time.
//
// The general blocks class every byte for every length, look for letters
// and pairs, and keep what a block may end at; most Chinese text needs none
// of it. A block of this shape here costs about half the instructions, so
// that more blocks are in flight at once beside their lookups. Such a block
// is taken whole or not at all: anything else (a byte of another shape, NUL
// in string mode, an overlong form, a character without a code that the
// run may not take) leaves the block to the general steps, which also find
// where it ends, and nothing is written for it here.
#pragma once

#if defined(__x86_64__)

#include <bit>

#include "generic_iconv/plain_blocks.h"
#include "simd/avx512.h"
#include "simd/avx512_utf8_front.h"

namespace hkconv::from_utf8 {

// Whether blocks of this shape may skip the letters' rules: no composition
// letter takes three bytes in UTF-8.
HK_AVX512 bool threes_skip_letters(const plain_block_limits& limits) {
    return limits.compose_lo > limits.compose_hi || limits.compose_hi < 0x800 ||
           limits.compose_lo > 0xFFFF;
}

// Where the three-byte blocks stand: bytes read and written, the next
// block's first bytes that the last one owns, and the bytes of the
// characters without a code that they took.
struct threes_progress {
    size_t read;
    size_t written;
    uint64_t carried;
    size_t non_identical;
};

// The codes of the eight code points at index, sixteen bits each in
// order, by a load each from the lookup's table.
template <class Lookup>
HK_AVX512 __m128i eight_codes(const Lookup& lookup, const uint32_t* index) {
    uint64_t fours[2];
    for (unsigned q = 0; q < 2; ++q) {
        const uint32_t* at = index + 4 * q;
        fours[q] = uint64_t{lookup.code_of(at[0])} | uint64_t{lookup.code_of(at[1])} << 16 |
                   uint64_t{lookup.code_of(at[2])} << 32 | uint64_t{lookup.code_of(at[3])} << 48;
    }
    return _mm_insert_epi64(_mm_cvtsi64_si128(static_cast<long long>(fours[0])),
                            static_cast<long long>(fours[1]), 1);
}

// The codes of the first `lanes` (at least one) of sixteen code points,
// eight at a time: every lane is below 0x10000, those past `lanes` too
// (three-byte decoding makes no more bits), so that whatever the eight of
// a load hold, they read inside the table; the codes past `lanes` are not
// read.
template <class Lookup>
HK_AVX512 __m256i codes_by_loads(const Lookup& lookup, __m512i cp, unsigned lanes) {
    alignas(64) uint32_t index[16];
    _mm512_store_si512(index, cp);
    __m128i high = _mm_setzero_si128();
    if (lanes > 8) high = eight_codes(lookup, index + 8);
    return _mm256_inserti128_si256(_mm256_castsi128_si256(eight_codes(lookup, index)), high, 1);
}

// The codes of a block's leads, high byte first, two bytes a lead in
// order, those without a code taken out; adds their bytes to
// `non_identical` and gives the leads of those replaced. False when a lead
// has no code and the run may not take it.
HK_AVX512 bool codes_taken(__m512i codes, unsigned n, uint64_t& leads, uint64_t& replaced,
                           size_t& non_identical, const plain_block_limits& limits,
                           __m512i& big_endian) {
    const auto without =
        static_cast<uint32_t>(_mm512_mask_testn_epi16_mask(static_cast<__mmask32>(below(n)),
                                                           codes, codes));
    replaced = 0;
    if (without != 0) {
        if (!limits.unmapped.taken) return false;
        // Three bytes a character, each written as the replacement at its
        // lead or not at all.
        non_identical += 3 * static_cast<size_t>(std::popcount(without));
        const uint64_t without_leads = _pdep_u64(without, leads);
        if (!limits.unmapped.dropped) replaced = without_leads;
        leads &= ~without_leads;
        codes = _mm512_maskz_compress_epi16(~without, codes);
    }
    big_endian = _mm512_shuffle_epi8(
        codes, _mm512_set4_epi32(0x0E0F0C0D, 0x0A0B0809, 0x06070405, 0x02030001));
    return true;
}

// The rest of a block of the shape, its V vectors of code points made:
// the codes found and written at out.
template <unsigned V, class Lookup>
HK_AVX512 bool write_threes(const Lookup& lookup, __m512i v, uint64_t ascii, uint64_t leads,
                            const __m512i* cp, unsigned char* out, threes_progress& t,
                            const plain_block_limits& limits) {
    const auto n = static_cast<unsigned>(std::popcount(leads));
    __m512i codes = _mm512_castsi256_si512(codes_by_loads(lookup, cp[0], n));
    if constexpr (V > 1)
        codes = _mm512_inserti64x4(codes, codes_by_loads(lookup, cp[1], n - 16), 1);
    uint64_t replaced;
    __m512i big_endian;
    size_t non_identical = t.non_identical;
    if (!codes_taken(codes, n, leads, replaced, non_identical, limits, big_endian))
        return false;
    const uint64_t pairs = leads | (leads << 1);
    __m512i put = _mm512_mask_blend_epi8(pairs, v, _mm512_maskz_expand_epi8(pairs, big_endian));
    uint64_t keep = ascii | pairs;
    if (replaced != 0) {
        put = _mm512_mask_blend_epi8(replaced, put,
                                     bytes_of(static_cast<char>(limits.unmapped.replacement)));
        keep |= replaced;
    }
    const auto kept = static_cast<size_t>(std::popcount(keep));
    _mm512_mask_storeu_epi8(out, below(kept), _mm512_maskz_compress_epi8(keep, put));
    // A character at the last byte: its low byte, the last of the codes'.
    const auto last = static_cast<__mmask16>(leads >> 63);
    const auto mapped = static_cast<unsigned>(std::popcount(leads));
    const __m512i low =
        _mm512_permutexvar_epi8(bytes_of(static_cast<char>(2 * mapped - 1)), big_endian);
    _mm_mask_storeu_epi8(out + kept, last, _mm512_castsi512_si128(low));
    t.written += kept + last;
    t.non_identical = non_identical;
    return true;
}

// One whole block at in (its three bytes of look-ahead readable); false,
// with nothing written, when the general steps must take it.
template <class Lookup>
HK_AVX512 bool three_byte_block(const Lookup& lookup, const unsigned char* in, unsigned char* out,
                                threes_progress& t, const lead_constants& k,
                                const plain_block_limits& limits) {
    const __m512i v = _mm512_loadu_si512(in);
    if (limits.stop_at_nul && _mm512_testn_epi8_mask(v, v) != 0) return false;
    const uint64_t high = _mm512_movepi8_mask(v);
    if ((high | t.carried) == 0) {
        _mm512_storeu_si512(out, v);
        t.written += BLOCK;
        return true;
    }
    // The two bytes after the block that its last leads may own.
    const __m512i ahead = _mm512_maskz_loadu_epi8(below(2), in + BLOCK);
    const uint64_t three =
        _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, bytes_of(-0x20)), bytes_of(0x0F));  // E0-EF
    const uint64_t cont = continuations(v);
    const uint64_t owned = (three << 1) | (three << 2) | t.carried;
    const uint64_t owned_ahead = (three >> 62) | (three >> 63);
    const uint64_t cont_ahead = continuations(ahead) & 0x3u;
    if ((high & ~cont) != three || cont != owned || (owned_ahead & ~cont_ahead) != 0) return false;
    const auto n = static_cast<unsigned>(std::popcount(three));
    const __m512i positions = _mm512_maskz_compress_epi8(three, byte_places());
    __m512i cp[2];
    const code_points first =
        code_points_of_threes(lead_bytes(v, ahead, positions, 0, k.next_bytes), k);
    cp[0] = first.cp;
    __mmask16 overlong = first.overlong & static_cast<__mmask16>(below(n));
    bool written;
    if (n <= 16) {
        if (overlong != 0) return false;
        written = write_threes<1>(lookup, v, ~high, three, cp, out, t, limits);
    } else {
        const code_points second =
            code_points_of_threes(lead_bytes(v, ahead, positions, 1, k.next_bytes), k);
        cp[1] = second.cp;
        overlong |= second.overlong & static_cast<__mmask16>(below(n - 16));
        if (overlong != 0) return false;
        written = write_threes<2>(lookup, v, ~high, three, cp, out, t, limits);
    }
    if (written) t.carried = owned_ahead;
    return written;
}

// Whole blocks of the shape while they come, at most `most` (counted
// down), while the input has their look-ahead and the room the most they
// write; the progress given (read, written, carried, non_identical) goes on
// past them.
template <class Lookup>
HK_AVX512 void run_three_byte_blocks(const Lookup& lookup, size_t& read, size_t& written,
                                     uint64_t& carried, size_t& non_identical,
                                     const unsigned char* in, size_t left, unsigned char* out,
                                     size_t room, size_t& most,
                                     const plain_block_limits& limits) {
    threes_progress t{read, written, carried, non_identical};
    const lead_constants k = lead_constants_made();
    while (most > 0 && left - t.read >= BLOCK + LOOKAHEAD && room - t.written >= BLOCK_OUT) {
        if (!three_byte_block(lookup, in + t.read, out + t.written, t, k, limits)) break;
        t.read += BLOCK;
        --most;
    }
    read = t.read;
    written = t.written;
    carried = t.carried;
    non_identical = t.non_identical;
}

}  // namespace hkconv::from_utf8

#endif
