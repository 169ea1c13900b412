// The front of a plain block from UTF-8 with AVX-512 (avx512_utf8_blocks.h):
// the block read and its bytes classed, its leads' bytes gathered and
// their code points made, all that comes before their codes are found.
#pragma once

#if defined(__x86_64__)

#include <bit>

#include "generic_iconv/plain_blocks.h"
#include "simd/avx512.h"
#include "simd/avx512_utf8_pairs.h"

namespace hkconv::from_utf8 {

inline constexpr size_t BLOCK = 64;
// Bytes after a block that its last character may reach.
inline constexpr size_t LOOKAHEAD = 3;
// Bytes a block writes at most: one character a byte, and one more for a
// character at its last byte.
inline constexpr size_t BLOCK_OUT = BLOCK + 1;

// Bytes of v from lo up, as unsigned numbers.
HK_AVX512 __mmask64 at_least(__m512i v, unsigned char lo) {
    return _mm512_cmpge_epu8_mask(v, bytes_of(static_cast<char>(lo)));
}

// Continuation bytes 80-BF are the signed bytes below -64.
HK_AVX512 __mmask64 continuations(__m512i v) { return _mm512_cmplt_epi8_mask(v, bytes_of(-64)); }

// Where a block's characters lie.
struct classes {
    __mmask64 ascii;   // ASCII bytes before `end`
    __mmask64 leads;   // leads of the characters before `end`
    size_t end;        // bytes up to the first that ends the run, or 64
    uint64_t carried;  // the next block's first bytes that the last character owns
    bool only_threes;  // nothing ends the run, and no character is of two or four bytes
};

// v: the block; ahead: the bytes after it (zero where there are none);
// carried: the block's first bytes that the block before owns.
HK_AVX512 classes classify(__m512i v, __m512i ahead, __mmask64 inside, uint64_t carried,
                           bool stop_at_nul) {
    const __mmask64 ascii = ~_mm512_movepi8_mask(v) & inside;
    const uint64_t cont = continuations(v);
    const uint64_t cont_ahead = continuations(ahead) & 0x7u;
    const uint64_t c1 = (cont >> 1) | (cont_ahead << 63);
    const uint64_t c2 = (cont >> 2) | (cont_ahead << 62);
    const uint64_t c3 = (cont >> 3) | (cont_ahead << 61);
    const uint64_t from_c2 = at_least(v, 0xC2), from_e0 = at_least(v, 0xE0);
    const uint64_t from_f0 = at_least(v, 0xF0), from_f5 = at_least(v, 0xF5);
    const uint64_t two = from_c2 & ~from_e0 & c1;
    const uint64_t three = from_e0 & ~from_f0 & c1 & c2;
    const uint64_t four = from_f0 & ~from_f5 & c1 & c2 & c3;
    // A pair's mark that the block before wrote with its letter leads no
    // character here (avx512_utf8_pairs.h).
    const uint64_t leads = (two | three | four) & ~carried;
    const uint64_t longer = three | four;
    const uint64_t owned = (leads << 1) | (longer << 2) | (four << 3) | carried;
    uint64_t stop = ~(ascii | leads | owned);  // the bytes past the window too
    if (stop_at_nul) stop |= _mm512_mask_cmpeq_epi8_mask(inside, v, _mm512_setzero_si512());
    const size_t end = stop == 0 ? BLOCK : static_cast<size_t>(std::countr_zero(stop));
    const uint64_t carried_on = (leads >> 63) | (longer >> 62) | (four >> 61);
    return {ascii & below(end), leads & below(end), end, carried_on,
            stop == 0 && (two | four) == 0};
}

// The constants of reading leads' bytes and decoding three-byte leads,
// made once before a loop that keeps them in registers (each use of
// words_of makes its constant anew).
struct lead_constants {
    __m512i next_bytes;  // 0, 1, 2, 3 in each lane
    __m512i threes_bits;
    __m512i threes_halves;
    __m512i threes_whole;
    __m512i least_three;  // the first code point of three bytes
};

HK_AVX512 lead_constants lead_constants_made() {
    return {words_of(0x03020100), words_of(0x003F3F0F), words_of(0x00010140),
            words_of(0x00010040), words_of(0x800)};
}

// For sixteen leads from the `half`-th sixteen of the positions: the four
// bytes at each, one 32-bit lane a lead, those past the block from ahead.
HK_AVX512 __m512i lead_bytes(__m512i v, __m512i ahead, __m512i positions, int half,
                             __m512i next_bytes = words_of(0x03020100)) {
    const __m128i p = half == 0 ? _mm512_castsi512_si128(positions)
                                : _mm512_extracti32x4_epi32(positions, 1);
    // Each position four times in its lane, plus 0, 1, 2, 3.
    const __m512i spread = _mm512_shuffle_epi8(
        _mm512_cvtepu8_epi32(p), _mm512_set4_epi32(0x0C0C0C0C, 0x08080808, 0x04040404, 0));
    return _mm512_permutex2var_epi8(v, _mm512_add_epi8(spread, next_bytes), ahead);
}

// Sixteen leads' code points, and which of them are of three bytes or more,
// of four, and overlong.
struct code_points {
    __m512i cp;
    __mmask16 long3;
    __mmask16 long4;
    __mmask16 overlong;
};

HK_AVX512 code_points code_points_of(__m512i bytes) {
    const __m512i six = words_of(0x3F);
    const __m512i lead = _mm512_and_si512(bytes, words_of(0xFF));
    const __mmask16 long3 = _mm512_cmpge_epu32_mask(lead, words_of(0xE0));
    const __mmask16 long4 = _mm512_cmpge_epu32_mask(lead, words_of(0xF0));
    // The lead's bits (five of C2-DF, four of E0-EF, three of F0-F4: E0-EF
    // have their fifth bit clear), then six bits of each continuation byte.
    __m512i cp = _mm512_and_si512(lead, _mm512_mask_mov_epi32(words_of(0x1F), long4, words_of(7)));
    cp = _mm512_or_si512(_mm512_slli_epi32(cp, 6),
                         _mm512_and_si512(_mm512_srli_epi32(bytes, 8), six));
    cp = _mm512_mask_or_epi32(cp, long3, _mm512_slli_epi32(cp, 6),
                              _mm512_and_si512(_mm512_srli_epi32(bytes, 16), six));
    cp = _mm512_mask_or_epi32(cp, long4, _mm512_slli_epi32(cp, 6),
                              _mm512_and_si512(_mm512_srli_epi32(bytes, 24), six));
    // Overlong forms: three bytes below U+0800, four below U+10000.
    const __mmask16 overlong = (long3 & ~long4 & _mm512_cmplt_epu32_mask(cp, words_of(0x800))) |
                               (long4 & _mm512_cmplt_epu32_mask(cp, words_of(0x10000)));
    return {cp, long3, long4, overlong};
}

// Sixteen leads' code points where each lead is of three bytes (a block of
// nothing else but ASCII, which Chinese text mostly is): the lead's four
// bits, then six of each continuation byte, by two multiply-adds instead
// of code_points_of's steps for every length.
HK_AVX512 code_points code_points_of_threes(__m512i bytes,
                                            const lead_constants& k = lead_constants_made()) {
    const __m512i bits = _mm512_and_si512(bytes, k.threes_bits);
    // (lead * 64 + second) and third, as 16-bit halves; then the first
    // half * 64 + the second.
    const __m512i halves = _mm512_maddubs_epi16(bits, k.threes_halves);
    const __m512i cp = _mm512_madd_epi16(halves, k.threes_whole);
    return {cp, 0xFFFF, 0, _mm512_cmplt_epu32_mask(cp, k.least_three)};
}

template <bool Threes>
HK_AVX512 code_points decoded(__m512i bytes) {
    if constexpr (Threes) return code_points_of_threes(bytes);
    return code_points_of(bytes);
}

// The `half`-th sixteen of the lead positions, one 32-bit lane each.
HK_AVX512 __m512i lead_places(__m512i positions, int half) {
    return _mm512_cvtepu8_epi32(half == 0 ? _mm512_castsi512_si128(positions)
                                          : _mm512_extracti32x4_epi32(positions, 1));
}

// A block read and classed, its leads' code points made: all that comes
// before their codes are found.
struct block_front {
    __m512i v;
    classes c;
    __m512i positions;   // of the leads, one byte each
    code_points cp[2];   // the leads' code points, sixteen a vector
    unsigned n;          // leads, at most 32
    unsigned vectors;    // of code points: 0, 1 or 2
    bool ascii_only;     // nothing but ASCII (NUL ending nothing): stored as it is
    bool maybe_letters;  // a lead of the block may be a composition letter's
    __mmask64 pair_letters;  // the leads of its pairs' letters, taken out of `c.leads`
    // ... of each of the limits' sequences: set only where pair_letters are
    __mmask64 pair_sequences[BLOCK_SEQUENCES_MAX];
    size_t window;
    uint32_t ahead;        // the bytes read after the block, the first lowest
    uint32_t ahead_count;  // how many, when the block took all: else none
};

// The bytes of v that may lead a composition letter: the lead bytes of
// the letters' range where its forms take two bytes, else every lead byte.
HK_AVX512 __mmask64 letter_leads(__m512i v, const plain_block_limits& limits) {
    if (limits.compose_lo > limits.compose_hi) return 0;
    unsigned lo = 0xC2;
    unsigned hi = 0xF4;
    if (limits.compose_lo >= 0x80 && limits.compose_hi < 0x800) {
        lo = 0xC0 | (limits.compose_lo >> 6);
        hi = 0xC0 | (limits.compose_hi >> 6);
    }
    return _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, bytes_of(static_cast<char>(lo))),
                                  bytes_of(static_cast<char>(hi - lo)));
}

// Takes the block's pairs out of its leads (avx512_utf8_pairs.h), given the
// leads that may be letters': those that are left.
HK_AVX512 __mmask64 take_pairs(block_front& f, __m512i ahead, __mmask64 letters,
                               const plain_block_limits& limits) {
    if (letters == 0) return 0;
    const block_pairs pairs = pairs_of(f.v, ahead, letters, limits);
    f.pair_letters = pairs.letters;
    for (unsigned i = 0; i < BLOCK_SEQUENCES_MAX; ++i) f.pair_sequences[i] = pairs.of_sequence[i];
    f.c.leads = leads_besides_pairs(f.c.leads, f.pair_letters);
    f.c.carried |= carried_by_pairs(f.pair_letters);
    return letters & ~f.pair_letters;
}

// The rest of a front, its block classed: its leads' places and code
// points, all of three bytes where `Threes`; with its pairs taken out
// where the blocks know the letters' rules (`with_pairs`).
template <bool Threes>
HK_AVX512 void decode_leads(block_front& f, __m512i ahead, size_t lookahead,
                            const plain_block_limits& limits, bool with_pairs) {
    f.ahead = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(ahead)));
    f.ahead_count = f.c.end == f.window ? static_cast<uint32_t>(lookahead) : 0;
    __mmask64 letters = letter_leads(f.v, limits) & f.c.leads;
    if (with_pairs) letters = take_pairs(f, ahead, letters, limits);
    f.n = static_cast<unsigned>(std::popcount(f.c.leads));
    if (f.n == 0) return;
    f.maybe_letters = letters != 0;
    f.positions = _mm512_maskz_compress_epi8(f.c.leads, byte_places());
    f.cp[0] = decoded<Threes>(lead_bytes(f.v, ahead, f.positions, 0));
    f.vectors = 1;
    if (f.n > 16) {
        f.cp[1] = decoded<Threes>(lead_bytes(f.v, ahead, f.positions, 1));
        f.vectors = 2;
    }
}

// The front of the block at in, of `window` bytes (at most 64), reading
// `lookahead` bytes after them (0 or LOOKAHEAD); with its pairs taken out
// where the blocks know the letters' rules (`with_pairs`): a block of
// nothing but three-byte characters has none.
template <bool Threes>
HK_AVX512 block_front front_of(const unsigned char* in, size_t window, size_t lookahead,
                               uint64_t carried, const plain_block_limits& limits,
                               bool with_pairs = false) {
    // Each part set on its own (no zeroing of the whole), so that the
    // compiler keeps the front in registers.
    block_front f;
    f.window = window;
    f.ahead = 0;
    f.ahead_count = 0;
    f.c = classes{};
    f.positions = _mm512_setzero_si512();
    for (code_points& c : f.cp) {
        c.cp = _mm512_setzero_si512();
        c.long3 = 0;
        c.long4 = 0;
        c.overlong = 0;
    }
    const __mmask64 inside = below(window);
    f.v = _mm512_maskz_loadu_epi8(inside, in);
    const bool nul_stops = limits.stop_at_nul &&
                           _mm512_mask_cmpeq_epi8_mask(inside, f.v, _mm512_setzero_si512()) != 0;
    f.ascii_only = _mm512_movepi8_mask(f.v) == 0 && !nul_stops;
    f.n = 0;
    f.vectors = 0;
    f.maybe_letters = false;
    f.pair_letters = 0;
    if (f.ascii_only) return f;
    const __m512i ahead = _mm512_maskz_loadu_epi8(below(lookahead), in + window);
    f.c = classify(f.v, ahead, inside, carried, limits.stop_at_nul);
    if (Threes && f.c.only_threes) {
        decode_leads<true>(f, ahead, lookahead, limits, false);
        return f;
    }
    decode_leads<false>(f, ahead, lookahead, limits, with_pairs);
    return f;
}

// The lanes of a front's vector h that hold leads.
HK_AVX512 __mmask16 lanes_of(const block_front& f, unsigned h) {
    return static_cast<__mmask16>(below(f.n - 16 * h));
}

}  // namespace hkconv::from_utf8

#endif
