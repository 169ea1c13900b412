// Plain blocks from UTF-8 to BIG5-HKSCS with AVX-512: sixty-four bytes of
// UTF-8 a block, every character of one to four bytes converted without a
// branch that depends on the text. Both builds share them; each brings the
// step that finds the codes of a block's code points (a `Lookup`): the
// direct table of the direct-lookup build, the table search of the default
// build (avx512_big5.cpp).
//
// One block, in three steps:
// - Class every byte by masks (ASCII, a lead of two, three or four bytes
//   whose continuation bytes follow, a continuation byte that such a lead
//   owns). The first byte that is none of these (or NUL in string mode)
//   ends the run there.
// - Gather the bytes of each lead (a compress of the lead positions, then a
//   byte permute, four bytes to a 32-bit lane), make the code points, and
//   find their codes, up to thirty-two at once. The first character
//   overlong, a composition letter, or without a code (unless the run takes
//   those) ends the run at its lead.
// - Write: the Big5 codes expanded to the lead and the byte after it, the
//   ASCII bytes kept, a taken character without a code as its replacement
//   at its lead or not at all, everything else compressed out, and one
//   masked store of exactly the bytes made.
//
// While the input lasts, blocks lie 64 bytes apart whatever they hold, so
// that no block waits for the one before: a block also reads the three
// bytes after it, to take a character that begins in it and ends in the
// next, and tells the next which of its first bytes that character owns.
// Such a character at the block's last byte writes its second byte past
// the 64, with a masked store of its own. The last bytes of the input, or
// of the room, go in windows that end where the last whole character does,
// with masked loads that read nothing past them.
//
// A Lookup gives, inlined into the blocks:
//   template <int V> void find(const __m512i* cp, const __mmask16* lanes,
//                              __m512i* codes) const
// the Big5 code of each code point in the lanes given (V vectors of 32-bit
// lanes, V from 1 to 4, the code in the low sixteen bits), 0 for one
// without a code; what it puts in other lanes is not read. And
//   static constexpr bool in_pairs
// whether two blocks' codes are best found together.
#pragma once

#if defined(__x86_64__)

#include <algorithm>
#include <bit>

#include "generic_iconv/plain_blocks.h"
#include "simd/avx512.h"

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
    const uint64_t leads = two | three | four;
    const uint64_t longer = three | four;
    const uint64_t owned = (leads << 1) | (longer << 2) | (four << 3) | carried;
    uint64_t stop = ~(ascii | leads | owned);  // the bytes past the window too
    if (stop_at_nul) stop |= _mm512_mask_cmpeq_epi8_mask(inside, v, _mm512_setzero_si512());
    const size_t end = stop == 0 ? BLOCK : static_cast<size_t>(std::countr_zero(stop));
    const uint64_t carried_on = (leads >> 63) | (longer >> 62) | (four >> 61);
    return {ascii & below(end), leads & below(end), end, carried_on};
}

// For sixteen leads from the `half`-th sixteen of the positions: the four
// bytes at each, one 32-bit lane a lead, those past the block from ahead.
HK_AVX512 __m512i lead_bytes(__m512i v, __m512i ahead, __m512i positions, int half) {
    const __m128i p = half == 0 ? _mm512_castsi512_si128(positions)
                                : _mm512_extracti32x4_epi32(positions, 1);
    // Each position four times in its lane, plus 0, 1, 2, 3.
    const __m512i spread = _mm512_shuffle_epi8(
        _mm512_cvtepu8_epi32(p), _mm512_set4_epi32(0x0C0C0C0C, 0x08080808, 0x04040404, 0));
    return _mm512_permutex2var_epi8(v, _mm512_add_epi8(spread, words_of(0x03020100)), ahead);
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

// The `half`-th sixteen of the lead positions, one 32-bit lane each.
HK_AVX512 __m512i lead_places(__m512i positions, int half) {
    return _mm512_cvtepu8_epi32(half == 0 ? _mm512_castsi512_si128(positions)
                                          : _mm512_extracti32x4_epi32(positions, 1));
}

// The sixteen leads after a sixteen, for the character after its last:
// decoded, their places, and whether there are any.
struct next_sixteen {
    code_points leads;
    __m512i places;
    bool any;
};

// Where a block's characters end, for the character after a letter: the
// block's end, and when the block took its whole window, the bytes after
// it that it read and which of them are ASCII.
struct block_end {
    size_t end;
    size_t window;
    uint32_t ascii_ahead;
};

// Of the lanes of letters that may compose: those that begin no sequence,
// the character after them being in the block (it ends before `end`, and
// its lead, if it has one, is the next lane's) and none that may follow a
// letter; and those that begin one of the limits' sequences of two with
// the character after them, whose codes they get.
struct letter_lanes {
    __mmask16 alone;
    __mmask16 composed;
    __m512i codes;
};

HK_AVX512 letter_lanes look_at_letters(const code_points& d, __m512i codes, __m512i places,
                                       __mmask16 letters, __mmask16 lanes,
                                       const next_sixteen& next, const block_end& end,
                                       const plain_block_limits& limits) {
    // ASCII or a byte that ends the block may follow a letter: then only a
    // lead tells.
    if (limits.follow_lo < 0x80) return {0, 0, codes};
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
    // lies in the block, or when it is one of the ASCII bytes read after it
    // (a shift of 32 or more, for the lanes within the window, gives 0).
    const __m512i ahead_place = _mm512_sub_epi32(after, words_of(static_cast<uint32_t>(end.window)));
    const __mmask16 ascii_ahead = _mm512_test_epi32_mask(
        _mm512_srlv_epi32(words_of(end.ascii_ahead), ahead_place), one);
    const __mmask16 ascii_after =
        ~next_is_lead &
        (_mm512_cmplt_epu32_mask(after, words_of(static_cast<uint32_t>(end.end))) | ascii_ahead);
    letter_lanes r{static_cast<__mmask16>(
                       ((next_is_lead & ~(next_adjacent & next_follows)) | ascii_after) & letters),
                   0, codes};
    // A mark in an overlong form is no mark: the character step refuses it.
    const auto next_overlong =
        static_cast<__mmask16>((d.overlong >> 1) | ((next.leads.overlong & 1) ? last_has_next : 0));
    const __mmask16 pairs = letters & next_adjacent & next_follows & ~next_overlong;
    for (unsigned i = 0; i < limits.sequence_count && pairs != 0; ++i) {
        const block_sequence& q = limits.sequences[i];
        const __mmask16 m = pairs & _mm512_cmpeq_epi32_mask(d.cp, words_of(q.first)) &
                            _mm512_cmpeq_epi32_mask(next_cp, words_of(q.second));
        r.codes = _mm512_mask_mov_epi32(r.codes, m, words_of(q.code));
        r.composed |= m;
    }
    return r;
}

// Of sixteen lanes with their codes: those that no block may take
// whatever follows them, those without a code that it takes, and the
// composition letters, which the character after them decides on.
struct lane_fates {
    __mmask16 refused;
    __mmask16 unmapped;
    __mmask16 letters;
};

HK_AVX512 lane_fates fates_of(const code_points& d, __m512i codes, __mmask16 lanes,
                              const plain_block_limits& limits) {
    // Surrogates and values past U+10FFFF are values of the module's UTF-8,
    // without a code like any other.
    const __mmask16 without_code =
        _mm512_testn_epi32_mask(codes, words_of(0xFFFF)) & ~d.overlong;
    const auto unmapped =
        static_cast<__mmask16>((limits.unmapped.taken ? without_code : 0) & lanes);
    const __mmask16 refused = d.overlong | (without_code & ~unmapped);
    __mmask16 letters = 0;
    if (limits.compose_lo <= limits.compose_hi)
        letters = lanes & _mm512_cmple_epu32_mask(_mm512_sub_epi32(d.cp, words_of(limits.compose_lo)),
                                                  words_of(limits.compose_hi - limits.compose_lo));
    return {static_cast<__mmask16>(refused & lanes), unmapped, letters};
}

// What a block did: bytes read up to where it ended (64 when it took all),
// bytes written, the next block's first bytes that it owns, and the bytes
// of the characters without a code that it took.
struct block_done {
    size_t end;
    size_t written;
    uint64_t carried;
    size_t non_identical;
    bool at_letter = false;    // it ended at a letter that it had no rules for
    bool had_letters = false;  // it held letters and took them by their rules
};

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
    size_t window;
    uint32_t ascii_ahead;  // which bytes read after the block are ASCII, when it took all
};

// The front of the block at in, of `window` bytes (at most 64), reading
// `lookahead` bytes after them (0 or LOOKAHEAD).
HK_AVX512 block_front front_of(const unsigned char* in, size_t window, size_t lookahead,
                               uint64_t carried, const plain_block_limits& limits) {
    // Each part set on its own (no zeroing of the whole), so that the
    // compiler keeps the front in registers.
    block_front f;
    f.window = window;
    f.ascii_ahead = 0;
    f.c = classes{};
    f.positions = _mm512_setzero_si512();
    f.cp[0] = code_points{_mm512_setzero_si512(), 0, 0, 0};
    f.cp[1] = f.cp[0];
    const __mmask64 inside = below(window);
    f.v = _mm512_maskz_loadu_epi8(inside, in);
    const bool nul_stops = limits.stop_at_nul &&
                           _mm512_mask_cmpeq_epi8_mask(inside, f.v, _mm512_setzero_si512()) != 0;
    f.ascii_only = _mm512_movepi8_mask(f.v) == 0 && !nul_stops;
    f.n = 0;
    f.vectors = 0;
    if (f.ascii_only) return f;
    const __m512i ahead = _mm512_maskz_loadu_epi8(below(lookahead), in + window);
    f.c = classify(f.v, ahead, inside, carried, limits.stop_at_nul);
    f.ascii_ahead = f.c.end == window
                        ? static_cast<uint32_t>(~_mm512_movepi8_mask(ahead) & below(lookahead))
                        : 0;
    f.n = static_cast<unsigned>(std::popcount(f.c.leads));
    if (f.n == 0) return f;
    f.positions = _mm512_maskz_compress_epi8(f.c.leads, byte_places());
    f.cp[0] = code_points_of(lead_bytes(f.v, ahead, f.positions, 0));
    f.vectors = 1;
    if (f.n > 16) {
        f.cp[1] = code_points_of(lead_bytes(f.v, ahead, f.positions, 1));
        f.vectors = 2;
    }
    return f;
}

// The lanes of a front's vector h that hold leads.
HK_AVX512 __mmask16 lanes_of(const block_front& f, unsigned h) {
    return static_cast<__mmask16>(below(f.n - 16 * h));
}

// What the letters of a block with some (`letters`, one bit a lead) come
// to: the letters that stay refused, the marks that letters take (one bit
// a lead), and the codes to write, a letter that composes with its mark
// getting the sequence's.
struct block_letters {
    __m512i codes[2];
    uint32_t refused;
    uint32_t taken;
};

template <unsigned V>
HK_AVX512 block_letters letters_of(
    const block_front& f, const __m512i* found, uint32_t letters,
    const plain_block_limits& limits) {
    const block_end end{f.c.end, f.window, f.ascii_ahead};
    const next_sixteen none{{_mm512_set1_epi32(-1), 0, 0, 0}, _mm512_set1_epi32(-1), false};
    block_letters r{{found[0], V > 1 ? found[1] : found[0]}, 0, 0};
    for (unsigned h = 0; h < V; ++h) {
        const auto in_half = static_cast<__mmask16>(letters >> (16 * h));
        if (in_half == 0) continue;
        const next_sixteen next =
            h + 1 < V ? next_sixteen{f.cp[h + 1], lead_places(f.positions, static_cast<int>(h + 1)),
                                     true}
                      : none;
        const letter_lanes l =
            look_at_letters(f.cp[h], found[h], lead_places(f.positions, static_cast<int>(h)),
                            in_half, lanes_of(f, h), next, end, limits);
        r.codes[h] = l.codes;
        r.refused |= uint32_t{static_cast<__mmask16>(in_half & ~(l.alone | l.composed))} << (16 * h);
        r.taken |= uint32_t{l.composed} << (16 * h + 1);
    }
    return r;
}

// The codes of the leads of one front, or of two found together: `found`
// gets each front's vectors in turn.
template <class Lookup>
HK_AVX512 void find_codes(const Lookup& lookup, const block_front& a, __m512i* found) {
    const __m512i cps[2] = {a.cp[0].cp, a.cp[1].cp};
    const __mmask16 lanes[2] = {lanes_of(a, 0), lanes_of(a, 1)};
    if (a.vectors == 1) lookup.template find<1>(cps, lanes, found);
    if (a.vectors == 2) lookup.template find<2>(cps, lanes, found);
}

template <int V, class Lookup>
HK_AVX512 void find_packed(const Lookup& lookup, const uint32_t* cps, unsigned total,
                           uint32_t* codes) {
    __m512i packed[V];
    __mmask16 lanes[V];
    for (int k = 0; k < V; ++k) {
        packed[k] = _mm512_load_si512(cps + 16 * k);
        lanes[k] = static_cast<__mmask16>(below(total - 16 * static_cast<unsigned>(k)));
    }
    __m512i found[V];
    lookup.template find<V>(packed, lanes, found);
    for (int k = 0; k < V; ++k) _mm512_store_si512(codes + 16 * k, found[k]);
}

// Two fronts' codes, each front's vectors as they are.
template <unsigned VA, unsigned VB, class Lookup>
HK_AVX512 void find_pair(const Lookup& lookup, const block_front& a, const block_front& b,
                         __m512i* found_a, __m512i* found_b) {
    __m512i cps[VA + VB];
    __mmask16 lanes[VA + VB];
    for (unsigned h = 0; h < VA; ++h) {
        cps[h] = a.cp[h].cp;
        lanes[h] = lanes_of(a, h);
    }
    for (unsigned h = 0; h < VB; ++h) {
        cps[VA + h] = b.cp[h].cp;
        lanes[VA + h] = lanes_of(b, h);
    }
    __m512i found[VA + VB];
    lookup.template find<VA + VB>(cps, lanes, found);
    for (unsigned h = 0; h < VA; ++h) found_a[h] = found[h];
    for (unsigned h = 0; h < VB; ++h) found_b[h] = found[VA + h];
}

// Two fronts' codes. Where their leads packed one after the other fill
// fewer vectors than they have (three for two blocks of Chinese text
// rather than four), the search takes them packed, through memory; else
// each front's vectors as they are.
template <class Lookup>
HK_AVX512 void find_codes(const Lookup& lookup, const block_front& a, const block_front& b,
                          __m512i* found_a, __m512i* found_b) {
    const unsigned total = a.n + b.n;
    if ((total + 15) / 16 == a.vectors + b.vectors) {
        switch (a.vectors * 3 + b.vectors) {
        case 0: break;
        case 1: find_pair<0, 1>(lookup, a, b, found_a, found_b); break;
        case 2: find_pair<0, 2>(lookup, a, b, found_a, found_b); break;
        case 3: find_pair<1, 0>(lookup, a, b, found_a, found_b); break;
        case 4: find_pair<1, 1>(lookup, a, b, found_a, found_b); break;
        case 5: find_pair<1, 2>(lookup, a, b, found_a, found_b); break;
        case 6: find_pair<2, 0>(lookup, a, b, found_a, found_b); break;
        case 7: find_pair<2, 1>(lookup, a, b, found_a, found_b); break;
        default: find_pair<2, 2>(lookup, a, b, found_a, found_b); break;
        }
        return;
    }
    // Room for b's second vector stored from a's last lead on.
    alignas(64) uint32_t cps[BLOCK + 32];
    alignas(64) uint32_t codes[BLOCK + 32];
    _mm512_store_si512(cps, a.cp[0].cp);
    _mm512_store_si512(cps + 16, a.cp[1].cp);
    _mm512_storeu_si512(cps + a.n, b.cp[0].cp);
    _mm512_storeu_si512(cps + a.n + 16, b.cp[1].cp);
    switch ((total + 15) / 16) {
    case 1: find_packed<1>(lookup, cps, total, codes); break;
    case 2: find_packed<2>(lookup, cps, total, codes); break;
    case 3: find_packed<3>(lookup, cps, total, codes); break;
    default: find_packed<4>(lookup, cps, total, codes); break;
    }
    found_a[0] = _mm512_load_si512(codes);
    found_a[1] = _mm512_load_si512(codes + 16);
    found_b[0] = _mm512_loadu_si512(codes + a.n);
    found_b[1] = _mm512_loadu_si512(codes + a.n + 16);
}

// The rest of a block with leads, their codes found (V vectors): writes
// what it converts at out. Without the letters' rules (`Letters` false),
// a composition letter ends the block and it says so.
template <unsigned V, bool Letters>
HK_AVX512 block_done back_of_leads(const block_front& f, const __m512i* found,
                                   unsigned char* out, const plain_block_limits& limits) {
    block_done done{f.c.end, 0, f.c.carried, 0};
    __mmask64 leads = f.c.leads;
    __mmask64 ascii = f.c.ascii;
    uint32_t refused = 0;
    uint32_t unmapped = 0;
    uint32_t letters = 0;
    uint32_t long3 = 0;
    uint32_t long4 = 0;
    for (unsigned h = 0; h < V; ++h) {
        const lane_fates fates = fates_of(f.cp[h], found[h], lanes_of(f, h), limits);
        refused |= uint32_t{fates.refused} << (16 * h);
        unmapped |= uint32_t{fates.unmapped} << (16 * h);
        letters |= uint32_t{fates.letters} << (16 * h);
        long3 |= uint32_t{f.cp[h].long3} << (16 * h);
        long4 |= uint32_t{f.cp[h].long4} << (16 * h);
    }
    __m512i codes;
    uint32_t taken = 0;
    if (!Letters || letters == 0) {
        codes = _mm512_castsi256_si512(_mm512_cvtepi32_epi16(found[0]));
        if constexpr (V > 1) codes = _mm512_inserti64x4(codes, _mm512_cvtepi32_epi16(found[1]), 1);
        if constexpr (!Letters) refused |= letters;
    } else {
        done.had_letters = true;
        const block_letters l = letters_of<V>(f, found, letters, limits);
        refused |= l.refused;
        taken = l.taken;
        codes = _mm512_castsi256_si512(_mm512_cvtepi32_epi16(l.codes[0]));
        if constexpr (V > 1)
            codes = _mm512_inserti64x4(codes, _mm512_cvtepi32_epi16(l.codes[1]), 1);
    }
    // A mark taken by its letter is written with it, though it has no code.
    refused &= ~taken;
    unmapped &= ~taken;
    if (refused != 0) {
        // The run ends at the lead of the first character refused.
        const int k = std::countr_zero(refused);
        if constexpr (!Letters) done.at_letter = (letters >> k) & 1u;
        done.end = static_cast<unsigned char>(_mm_cvtsi128_si32(_mm512_castsi512_si128(
            _mm512_permutexvar_epi8(bytes_of(static_cast<char>(k)), f.positions))));
        leads &= below(done.end);
        ascii &= below(done.end);
        unmapped &= static_cast<uint32_t>(below(static_cast<size_t>(k)));
        taken &= static_cast<uint32_t>(below(static_cast<size_t>(k)));
    }
    // Characters without a code taken: each writes the replacement at its
    // lead, or nothing; marks taken by their letters write nothing (their
    // continuation bytes go with them, being no byte kept); the codes of the
    // others close up.
    __mmask64 replaced = 0;
    if ((unmapped | taken) != 0) {
        done.non_identical = static_cast<size_t>(2 * std::popcount(unmapped) +
                                                 std::popcount(unmapped & long3) +
                                                 std::popcount(unmapped & long4));
        const __mmask64 unmapped_leads = _pdep_u64(unmapped, leads);
        if (!limits.unmapped.dropped) replaced = unmapped_leads;
        leads &= ~(unmapped_leads | _pdep_u64(taken, leads));
        codes = _mm512_maskz_compress_epi16(~(unmapped | taken), codes);
    }
    const auto mapped = static_cast<unsigned>(std::popcount(leads));
    // High byte first, at the lead; the low byte after it.
    const __m512i big_endian = _mm512_shuffle_epi8(
        codes, _mm512_set4_epi32(0x0E0F0C0D, 0x0A0B0809, 0x06070405, 0x02030001));
    const __mmask64 pairs = leads | (leads << 1);
    __m512i put = _mm512_mask_blend_epi8(pairs, f.v, _mm512_maskz_expand_epi8(pairs, big_endian));
    __mmask64 keep = ascii | pairs;
    if (replaced != 0) {
        put = _mm512_mask_blend_epi8(replaced, put,
                                     bytes_of(static_cast<char>(limits.unmapped.replacement)));
        keep |= replaced;
    }
    const auto kept = static_cast<size_t>(std::popcount(keep));
    _mm512_mask_storeu_epi8(out, below(kept), _mm512_maskz_compress_epi8(keep, put));
    // A character at the last byte: its low byte, the last of the codes'.
    const auto last = static_cast<__mmask16>(leads >> 63);
    const __m512i low =
        _mm512_permutexvar_epi8(bytes_of(static_cast<char>(2 * mapped - 1)), big_endian);
    _mm_mask_storeu_epi8(out + kept, last, _mm512_castsi512_si128(low));
    done.written = kept + last;
    return done;
}

// The rest of a block, its leads' codes found (f.vectors of them).
template <bool Letters>
HK_AVX512 block_done back_of(const block_front& f, const __m512i* found, unsigned char* out,
                             const plain_block_limits& limits) {
    if (f.ascii_only) {
        _mm512_mask_storeu_epi8(out, below(f.window), f.v);
        return {f.window, f.window, 0, 0};
    }
    if (f.n == 0) {
        // ASCII up to the end, after the bytes that the block before owns.
        const auto written = static_cast<size_t>(std::popcount(f.c.ascii));
        _mm512_mask_storeu_epi8(out, below(written), _mm512_maskz_compress_epi8(f.c.ascii, f.v));
        return {f.c.end, written, f.c.carried, 0};
    }
    return f.vectors == 1 ? back_of_leads<1, Letters>(f, found, out, limits)
                          : back_of_leads<2, Letters>(f, found, out, limits);
}

// One block at in, of `window` bytes (at most 64), reading `lookahead`
// bytes after them (0 or LOOKAHEAD).
template <bool Letters, class Lookup>
HK_AVX512 block_done convert_block(const Lookup& lookup, const unsigned char* in,
                                   unsigned char* out, size_t window, size_t lookahead,
                                   uint64_t carried, const plain_block_limits& limits) {
    const block_front f = front_of(in, window, lookahead, carried, limits);
    __m512i found[2];
    find_codes(lookup, f, found);
    return back_of<Letters>(f, found, out, limits);
}

// Where a call of the blocks stands.
struct blocks_progress {
    size_t read = 0;
    size_t written = 0;
    size_t non_identical = 0;
    uint64_t carried = 0;    // the next block's first bytes that the last one owns
    bool ended = false;      // a block ended before its end
    bool at_letter = false;  // ... at a letter that it had no rules for
};

// Takes a whole block's outcome; false when the run ends there.
HK_AVX512 bool went_on(blocks_progress& p, const block_done& b) {
    p.written += b.written;
    p.non_identical += b.non_identical;
    if (b.end < BLOCK) {
        p.read += b.end;
        p.ended = true;
        p.at_letter = b.at_letter;
        return false;
    }
    p.read += BLOCK;
    p.carried = b.carried;
    return true;
}

// Blocks 64 bytes apart, at most `most` of them (counted down), while the
// input has their look-ahead and the room the most they write. Where the
// lookup asks for it (Lookup::in_pairs), two blocks at a time have their
// codes found together, so that the searches of both overlap; the
// second's work is dropped when the first ends the run.
// Blocks after the last one with letters that still take letters by their
// rules, before the blocks without those rules go on.
inline constexpr size_t LETTER_BLOCKS = 8;
static_assert(LETTER_BLOCKS > 0, "a letter must be taken somewhere");

// With the letters' rules, whether to go on after block b: until
// LETTER_BLOCKS blocks in a row have held none.
template <bool Letters>
HK_AVX512 bool letters_go_on(size_t& quiet, const block_done& b) {
    if constexpr (!Letters) return true;
    quiet = b.had_letters ? 0 : quiet + 1;
    return quiet < LETTER_BLOCKS;
}

// Blocks 64 bytes apart, at most `most` of them (counted down), while the
// input has their look-ahead and the room the most they write; with the
// letters' rules, only while letters come (letters_go_on). Where the
// lookup asks for it (Lookup::in_pairs), two blocks at a time have their
// codes found together, so that the searches of both overlap; the
// second's work is dropped when the first ends the run.
template <bool Letters, class Lookup>
HK_AVX512 void run_whole_blocks(const Lookup& lookup, blocks_progress& p, const unsigned char* in,
                                size_t left, unsigned char* out, size_t room, size_t& most,
                                const plain_block_limits& limits) {
    size_t quiet = 0;
    if constexpr (Lookup::in_pairs) {
        while (most >= 2 && left - p.read >= 2 * BLOCK + LOOKAHEAD &&
               room - p.written >= 2 * BLOCK_OUT) {
            const block_front a = front_of(in + p.read, BLOCK, LOOKAHEAD, p.carried, limits);
            const block_front b = front_of(in + p.read + BLOCK, BLOCK, LOOKAHEAD,
                                           a.ascii_only ? 0 : a.c.carried, limits);
            __m512i found_a[2];
            __m512i found_b[2];
            find_codes(lookup, a, b, found_a, found_b);
            most -= 2;
            const block_done da = back_of<Letters>(a, found_a, out + p.written, limits);
            if (!went_on(p, da)) return;
            const block_done db = back_of<Letters>(b, found_b, out + p.written, limits);
            if (!went_on(p, db)) return;
            if (!letters_go_on<Letters>(quiet, da) || !letters_go_on<Letters>(quiet, db)) return;
        }
    }
    while (most > 0 && left - p.read >= BLOCK + LOOKAHEAD && room - p.written >= BLOCK_OUT) {
        --most;
        const block_done b = convert_block<Letters>(lookup, in + p.read, out + p.written, BLOCK,
                                                    LOOKAHEAD, p.carried, limits);
        if (!went_on(p, b) || !letters_go_on<Letters>(quiet, b)) return;
    }
}

// Whole blocks, at most `most`: those without composition letters by
// rules that know none, so that the common blocks do not carry the
// letters' work; from a letter on, blocks by the letters' rules while
// letters come.
template <class Lookup>
HK_AVX512 void run_blocks(const Lookup& lookup, blocks_progress& p, const unsigned char* in,
                          size_t left, unsigned char* out, size_t room, size_t most,
                          const plain_block_limits& limits) {
    for (;;) {
        run_whole_blocks<false>(lookup, p, in, left, out, room, most, limits);
        if (!p.at_letter) return;
        // The block ended at the letter's lead: the next begins there.
        p.at_letter = false;
        p.ended = false;
        p.carried = 0;
        run_whole_blocks<true>(lookup, p, in, left, out, room, most, limits);
        if (p.ended || most == 0) return;
    }
}

// Whether whole blocks are left to run.
inline bool whole_blocks_left(const blocks_progress& p, size_t left, size_t room) {
    return !p.ended && left - p.read >= BLOCK + LOOKAHEAD && room - p.written >= BLOCK_OUT;
}

// After the whole blocks, windows up to the end of the input or the room: a
// window ends before a character that it cuts, which begins the next one.
template <class Lookup>
HK_AVX512 plain_block_done finish_blocks(const Lookup& lookup, blocks_progress p,
                                         const unsigned char* in, size_t left, unsigned char* out,
                                         size_t room, const plain_block_limits& limits) {
    if (p.ended) return {p.read, p.written, p.non_identical};
    p.read += static_cast<size_t>(std::popcount(p.carried));
    while (p.read < left && p.written < room) {
        const size_t window = std::min({left - p.read, room - p.written, BLOCK});
        const block_done b =
            convert_block<true>(lookup, in + p.read, out + p.written, window, 0, 0, limits);
        p.read += b.end;
        p.written += b.written;
        p.non_identical += b.non_identical;
        if (b.end < window && (window < BLOCK || b.end + LOOKAHEAD + 1 <= window)) break;
    }
    return {p.read, p.written, p.non_identical};
}

}  // namespace hkconv::from_utf8

#endif
