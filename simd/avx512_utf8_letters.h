// The rules of the plain blocks from UTF-8 (avx512_utf8_blocks.h) for a
// composition letter outside the block's pairs (avx512_utf8_pairs.h): the
// character after it decides whether the letter is an ordinary character
// or ends the block.
#pragma once

#if defined(__x86_64__)

#include "generic_iconv/plain_blocks.h"
#include "simd/avx512.h"
#include "simd/avx512_utf8_front.h"

namespace hkconv::from_utf8 {

// The sixteen leads after a sixteen, for the character after its last:
// decoded, their places, and whether there are any.
struct next_sixteen {
    code_points leads;
    __m512i places;
    bool any;
};

// Where a block's characters end, for the character after a letter: the
// block's end, and when the block took its whole window, the bytes after
// it that it read (the first lowest) and how many.
struct block_end {
    size_t end;
    size_t window;
    uint32_t ahead;
    uint32_t ahead_count;
};

// Of the lanes, those whose character after them, at `place` bytes past
// the window, is among the bytes read ahead and is ASCII or a character of
// two bytes that may not follow a letter: the character step reads either
// whole there. A longer one may reach past what is read.
HK_AVX512 __mmask16 plain_ahead(__m512i place, const block_end& end,
                                const plain_block_limits& limits) {
    const __m512i byte_mask = words_of(0xFF);
    // A shift of 32 or more, for the lanes within the window, gives 0.
    const __m512i bits = _mm512_slli_epi32(place, 3);
    const __m512i first = _mm512_and_si512(_mm512_srlv_epi32(words_of(end.ahead), bits), byte_mask);
    const __m512i second = _mm512_and_si512(
        _mm512_srlv_epi32(words_of(end.ahead), _mm512_add_epi32(bits, words_of(8))), byte_mask);
    const __mmask16 first_read = _mm512_cmplt_epu32_mask(place, words_of(end.ahead_count));
    const __mmask16 second_read =
        _mm512_cmplt_epu32_mask(_mm512_add_epi32(place, words_of(1)), words_of(end.ahead_count));
    const __mmask16 ascii = first_read & _mm512_cmplt_epu32_mask(first, words_of(0x80));
    const __mmask16 two = second_read &
                          _mm512_cmple_epu32_mask(_mm512_sub_epi32(first, words_of(0xC2)),
                                                  words_of(0xDF - 0xC2)) &
                          _mm512_cmple_epu32_mask(_mm512_sub_epi32(second, words_of(0x80)),
                                                  words_of(0xBF - 0x80));
    const __m512i cp = _mm512_or_si512(
        _mm512_slli_epi32(_mm512_and_si512(first, words_of(0x1F)), 6),
        _mm512_and_si512(second, words_of(0x3F)));
    const __mmask16 follows =
        _mm512_cmple_epu32_mask(_mm512_sub_epi32(cp, words_of(limits.follow_lo)),
                                words_of(limits.follow_hi - limits.follow_lo));
    return static_cast<__mmask16>(ascii | (two & ~follows));
}

// Of the lanes of letters that may compose, those that begin no sequence:
// the character after them is in the block (it ends before `end`, and its
// lead, if it has one, is the next lane's) and none that may follow a
// letter. The block's pairs hold no lanes (avx512_utf8_pairs.h): where a
// letter's next lane lies past one, what follows the letter is the pair's
// letter, which no sequence takes.
HK_AVX512 __mmask16 letters_alone(const code_points& d, __m512i places, __mmask16 letters,
                                  __mmask16 lanes, const next_sixteen& next,
                                  const block_end& end, const plain_block_limits& limits) {
    // ASCII or a byte that ends the block may follow a letter: then only a
    // lead tells.
    if (limits.follow_lo < 0x80) return 0;
    const __m512i one = words_of(1);
    const __m512i upto3 = _mm512_mask_add_epi32(words_of(2), d.long3, words_of(2), one);
    const __m512i length = _mm512_mask_add_epi32(upto3, d.long4, upto3, one);
    const __m512i after = _mm512_add_epi32(places, length);
    const auto last_has_next = static_cast<__mmask16>(next.any ? 0x8000 : 0);
    const auto next_is_lead = static_cast<__mmask16>((lanes >> 1) | last_has_next);
    const __mmask16 next_adjacent =
        next_is_lead & _mm512_cmpeq_epi32_mask(_mm512_alignr_epi32(next.places, places, 1), after);
    const __m512i next_cp = _mm512_alignr_epi32(next.leads.cp, d.cp, 1);
    const __mmask16 next_follows = _mm512_cmple_epu32_mask(
        _mm512_sub_epi32(next_cp, words_of(limits.follow_lo)),
        words_of(limits.follow_hi - limits.follow_lo));
    // Without a lead after it, the character after a letter is ASCII when it
    // lies in the block; past the window, the bytes read ahead tell.
    const __mmask16 within =
        _mm512_cmplt_epu32_mask(after, words_of(static_cast<uint32_t>(end.end)));
    __mmask16 alone_after = ~next_is_lead & within;
    // Rarely, a letter's next character lies past the block.
    if ((letters & ~next_is_lead & ~within) != 0)
        alone_after |=
            ~next_is_lead &
            plain_ahead(_mm512_sub_epi32(after, words_of(static_cast<uint32_t>(end.window))), end,
                        limits);
    return static_cast<__mmask16>(
        ((next_is_lead & ~(next_adjacent & next_follows)) | alone_after) & letters);
}

// Whether every letter of a block (`letters`, one bit a lead) is followed
// in it by ASCII, which no sequence takes: letters of two bytes each, the
// next character's byte two places on. Most letters in text are.
HK_AVX512 bool letters_before_ascii(const block_front& f, uint32_t letters,
                                    const plain_block_limits& limits) {
    if (limits.follow_lo < 0x80 || limits.compose_lo < 0x80 || limits.compose_hi >= 0x800)
        return false;
    return (_pdep_u64(letters, f.c.leads) & ~(f.c.ascii >> 2)) == 0;
}

// The letters of a block with some (`letters`, one bit a lead) that stay
// refused: those that what follows them may join.
template <unsigned V>
HK_AVX512 uint32_t refused_letters(const block_front& f, uint32_t letters,
                                   const plain_block_limits& limits) {
    if (letters_before_ascii(f, letters, limits)) return 0;
    const block_end end{f.c.end, f.window, f.ahead, f.ahead_count};
    const next_sixteen none{{_mm512_set1_epi32(-1), 0, 0, 0}, _mm512_set1_epi32(-1), false};
    uint32_t refused = 0;
#pragma GCC unroll 2
    for (unsigned h = 0; h < V; ++h) {
        const auto in_half = static_cast<__mmask16>(letters >> (16 * h));
        if (in_half == 0) continue;
        const next_sixteen next =
            h + 1 < V ? next_sixteen{f.cp[h + 1], lead_places(f.positions, static_cast<int>(h + 1)),
                                     true}
                      : none;
        const __mmask16 alone =
            letters_alone(f.cp[h], lead_places(f.positions, static_cast<int>(h)), in_half,
                          lanes_of(f, h), next, end, limits);
        refused |= uint32_t{static_cast<__mmask16>(in_half & ~alone)} << (16 * h);
    }
    return refused;
}

}  // namespace hkconv::from_utf8

#endif
