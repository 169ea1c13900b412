// The sequences of two that plain blocks from UTF-8 (avx512_utf8_blocks.h)
// write as one code, found by their bytes before any code is looked up: a
// letter followed at once by its mark writes the sequence's two bytes at
// the letter's place, and neither takes a lane of the lookup, so text of
// nothing but such pairs looks nothing up at all.
#pragma once

#if defined(__x86_64__)

#include <cstdint>

#include "generic_iconv/plain_blocks.h"
#include "simd/avx512.h"

namespace hkconv::from_utf8 {

// A block's pairs: the leads of their letters, those of each of the limits'
// sequences. Masks, not vectors, so that a block's front stays in registers.
struct block_pairs {
    __mmask64 letters;
    __mmask64 of_sequence[BLOCK_SEQUENCES_MAX];
};

// Whether a value's UTF-8 form is two bytes, the only forms matched here;
// a sequence of other forms is left to the letters' rules, which refuse
// its letter.
constexpr bool has_two_byte_form(uint32_t v) { return v >= 0x80 && v < 0x800; }
constexpr unsigned two_byte_lead(uint32_t v) { return 0xC0 | (v >> 6); }
constexpr unsigned two_byte_trail(uint32_t v) { return 0x80 | (v & 0x3F); }

// The block's bytes moved down by k (1 to 3), the bytes read after it
// coming in at the top.
HK_AVX512 __m512i moved_down(__m512i v, __m512i ahead, char k) {
    return _mm512_permutex2var_epi8(v, _mm512_add_epi8(byte_places(), bytes_of(k)), ahead);
}

// Of the places in m, those where the bytes hold b.
HK_AVX512 __mmask64 is(__mmask64 m, __m512i bytes, unsigned b) {
    return _mm512_mask_cmpeq_epi8_mask(m, bytes, bytes_of(static_cast<char>(b)));
}

// The bytes from lo to lo + span.
HK_AVX512 __mmask64 bytes_within(__m512i bytes, unsigned lo, unsigned span) {
    return _mm512_cmple_epu8_mask(_mm512_sub_epi8(bytes, bytes_of(static_cast<char>(lo))),
                                  bytes_of(static_cast<char>(span)));
}

// The places two bytes before a byte that may lead a value that may follow
// a letter, in its two-byte form; the bytes read after the block count.
HK_AVX512 __mmask64 marks_two_on(__m512i v, __m512i ahead, const plain_block_limits& limits) {
    if (!has_two_byte_form(limits.follow_lo) || !has_two_byte_form(limits.follow_hi)) return ~0ull;
    const unsigned lo = two_byte_lead(limits.follow_lo);
    const unsigned span = two_byte_lead(limits.follow_hi) - lo;
    return (bytes_within(v, lo, span) >> 2) | (bytes_within(ahead, lo, span) << 62);
}

// The pairs among a block's leads. A pair is matched by its four bytes at
// a lead: the letter's form, then the mark's at once after it, the mark
// possibly among the bytes read after the block. Only where no value that
// may follow a letter may itself begin a sequence is a match certain to be
// what the character step composes: a letter cannot then be another's mark,
// nor a mark another's letter.
HK_AVX512_APART block_pairs match_pairs(__m512i v, __m512i ahead, __mmask64 before_mark,
                                        const plain_block_limits& limits) {
    block_pairs r{};
    const __m512i next1 = moved_down(v, ahead, 1);
    const __m512i next2 = moved_down(v, ahead, 2);
    const __m512i next3 = moved_down(v, ahead, 3);
    for (unsigned i = 0; i < limits.sequence_count; ++i) {
        const block_sequence& q = limits.sequences[i];
        if (!has_two_byte_form(q.first) || !has_two_byte_form(q.second)) continue;
        __mmask64 m = is(before_mark, v, two_byte_lead(q.first));
        m = is(m, next1, two_byte_trail(q.first));
        m = is(m, next2, two_byte_lead(q.second));
        m = is(m, next3, two_byte_trail(q.second));
        r.of_sequence[i] = m;
        r.letters |= m;
    }
    return r;
}

HK_AVX512 block_pairs pairs_of(__m512i v, __m512i ahead, __mmask64 leads,
                               const plain_block_limits& limits) {
    if (limits.sequence_count == 0 ||
        (limits.follow_lo <= limits.compose_hi && limits.compose_lo <= limits.follow_hi))
        return {};
    // Most letters are followed by no mark: then nothing more is looked at,
    // and the matching stays out of line.
    const __mmask64 before_mark = leads & marks_two_on(v, ahead, limits);
    if (before_mark == 0) return {};
    return match_pairs(v, ahead, before_mark, limits);
}

// The leads that are left for the lookup once the pairs' letters and marks
// are taken out.
HK_AVX512 __mmask64 leads_besides_pairs(__mmask64 leads, __mmask64 pair_letters) {
    return leads & ~(pair_letters | (pair_letters << 2));
}

// The next block's first bytes that a pair at the block's end owns: its
// mark's, and its letter's second byte.
HK_AVX512 uint64_t carried_by_pairs(__mmask64 pair_letters) {
    return (pair_letters >> 62) | (pair_letters >> 61);
}

// Puts the codes of the pairs whose letters are given, of those of each
// sequence found (`of_sequence`), among the bytes a block writes, the high
// byte at the letter's lead and the low byte after it. A letter at the
// block's last byte has its low byte written past the block, after the
// `kept` bytes at out: put_low_past.
struct pairs_put {
    unsigned char low_past;
};

HK_AVX512 pairs_put put_pairs(const __mmask64* of_sequence, __mmask64 letters,
                              const plain_block_limits& limits, __m512i& put, __mmask64& keep) {
    pairs_put r{0};
    for (unsigned i = 0; i < limits.sequence_count; ++i) {
        const __mmask64 m = of_sequence[i] & letters;
        const uint32_t code = limits.sequences[i].code;
        put = _mm512_mask_blend_epi8(m, put, bytes_of(static_cast<char>(code >> 8)));
        put = _mm512_mask_blend_epi8(m << 1, put, bytes_of(static_cast<char>(code)));
        if ((m >> 63) != 0) r.low_past = static_cast<unsigned char>(code);
    }
    keep |= letters | (letters << 1);
    return r;
}

// Where a pair's letter, of those given, is a block's last byte: writes its
// code's low byte past the block, after the `kept` bytes at out; the bytes
// so written.
HK_AVX512 size_t put_low_past(const pairs_put& put, __mmask64 letters, unsigned char* out,
                              size_t kept) {
    if ((letters >> 63) == 0) return 0;
    out[kept] = put.low_past;
    return 1;
}

}  // namespace hkconv::from_utf8

#endif
