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
// lanes, V from 1 to 4, the code in the low sixteen bits, 0 there for one
// without a code; the high sixteen bits are not read); what it puts in
// other lanes is not read. And
//   static constexpr bool in_pairs
// whether two blocks' codes are best found together, and
//   static constexpr bool threes
// whether blocks of ASCII and three-byte characters alone have their code
// points made by their own shorter steps (in the searching blocks, whose
// held keys fill the registers, the second decoding measured slower); such
// a lookup also gives the code of one code point by a load, for the
// blocks of those characters alone or with four-byte ones
// (avx512_utf8_threes.h).
#pragma once

#if defined(__x86_64__)

#include <algorithm>
#include <bit>

#include "generic_iconv/plain_blocks.h"
#include "simd/avx512.h"
#include "simd/avx512_utf8_front.h"
#include "simd/avx512_utf8_letters.h"
#include "simd/avx512_utf8_threes.h"

namespace hkconv::from_utf8 {

// Of sixteen lanes with their codes: those that no block may take
// whatever follows them, and those without a code that it takes.
struct lane_fates {
    __mmask16 refused;
    __mmask16 unmapped;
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
    return {static_cast<__mmask16>(refused & lanes), unmapped};
}

// Of sixteen lanes, the composition letters, which the character after
// them decides on.
HK_AVX512 __mmask16 letters_of_lanes(const code_points& d, __mmask16 lanes,
                                     const plain_block_limits& limits) {
    return lanes & _mm512_cmple_epu32_mask(_mm512_sub_epi32(d.cp, words_of(limits.compose_lo)),
                                           words_of(limits.compose_hi - limits.compose_lo));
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
    __mmask64 pair_letters = f.pair_letters;
    for (unsigned h = 0; h < V; ++h) {
        const lane_fates fates = fates_of(f.cp[h], found[h], lanes_of(f, h), limits);
        refused |= uint32_t{fates.refused} << (16 * h);
        unmapped |= uint32_t{fates.unmapped} << (16 * h);
        if (f.maybe_letters)
            letters |= uint32_t{letters_of_lanes(f.cp[h], lanes_of(f, h), limits)} << (16 * h);
        long3 |= uint32_t{f.cp[h].long3} << (16 * h);
        long4 |= uint32_t{f.cp[h].long4} << (16 * h);
    }
    __m512i codes = _mm512_castsi256_si512(_mm512_cvtepi32_epi16(found[0]));
    if constexpr (V > 1) codes = _mm512_inserti64x4(codes, _mm512_cvtepi32_epi16(found[1]), 1);
    if constexpr (!Letters) {
        refused |= letters;
    } else {
        done.had_letters = letters != 0 || pair_letters != 0;
        if (letters != 0) refused |= refused_letters<V>(f, letters, limits);
    }
    if (refused != 0) {
        // The run ends at the lead of the first character refused.
        const int k = std::countr_zero(refused);
        if constexpr (!Letters) done.at_letter = (letters >> k) & 1u;
        done.end = static_cast<unsigned char>(_mm_cvtsi128_si32(_mm512_castsi512_si128(
            _mm512_permutexvar_epi8(bytes_of(static_cast<char>(k)), f.positions))));
        leads &= below(done.end);
        ascii &= below(done.end);
        pair_letters &= below(done.end);
        unmapped &= static_cast<uint32_t>(below(static_cast<size_t>(k)));
    }
    // Characters without a code taken: each writes the replacement at its
    // lead, or nothing; the codes of the others close up.
    __mmask64 replaced = 0;
    if (unmapped != 0) {
        done.non_identical = static_cast<size_t>(2 * std::popcount(unmapped) +
                                                 std::popcount(unmapped & long3) +
                                                 std::popcount(unmapped & long4));
        const __mmask64 unmapped_leads = _pdep_u64(unmapped, leads);
        if (!limits.unmapped.dropped) replaced = unmapped_leads;
        leads &= ~unmapped_leads;
        codes = _mm512_maskz_compress_epi16(~unmapped, codes);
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
    pairs_put pairs_done{0};
    if constexpr (Letters)
        if (pair_letters != 0) pairs_done = put_pairs(f.pair_sequences, pair_letters, limits, put, keep);
    const auto kept = static_cast<size_t>(std::popcount(keep));
    _mm512_mask_storeu_epi8(out, below(kept), _mm512_maskz_compress_epi8(keep, put));
    // A character at the last byte: its low byte, the last of the codes'.
    const auto last = static_cast<__mmask16>(leads >> 63);
    const __m512i low =
        _mm512_permutexvar_epi8(bytes_of(static_cast<char>(2 * mapped - 1)), big_endian);
    _mm_mask_storeu_epi8(out + kept, last, _mm512_castsi512_si128(low));
    done.written = kept + last;
    if constexpr (Letters) done.written += put_low_past(pairs_done, pair_letters, out, kept);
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
        // ASCII and pairs up to the end, after the bytes that the block
        // before owns.
        __m512i put = f.v;
        __mmask64 keep = f.c.ascii;
        pairs_put pairs_done{0};
        if (Letters && f.pair_letters != 0)
            pairs_done = put_pairs(f.pair_sequences, f.pair_letters, limits, put, keep);
        const auto kept = static_cast<size_t>(std::popcount(keep));
        _mm512_mask_storeu_epi8(out, below(kept), _mm512_maskz_compress_epi8(keep, put));
        block_done done{f.c.end, kept + put_low_past(pairs_done, f.pair_letters, out, kept),
                        f.c.carried, 0};
        done.had_letters = f.pair_letters != 0;
        return done;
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
    const block_front f =
        front_of<Lookup::threes>(in, window, lookahead, carried, limits, Letters);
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

// Whole blocks without the letters' rules, as run_whole_blocks, for a
// lookup whose blocks of ASCII and three-byte characters alone go the
// shorter way (avx512_utf8_threes.h) while they come; from the first block,
// and after one of another shape, the general way until it meets one of
// theirs. Once a block of three- and four-byte characters has come (random
// text of the repertoire, Hong Kong text), the shorter way takes those too
// and is tried again after every block: such text keeps changing shape, a
// block with a two-byte character mostly between blocks of theirs.
template <class Lookup>
HK_AVX512 void run_blocks_with_threes(const Lookup& lookup, blocks_progress& p,
                                      const unsigned char* in, size_t left, unsigned char* out,
                                      size_t room, size_t& most,
                                      const plain_block_limits& limits) {
    bool threes = false;
    bool with_fours = false;
    while (most > 0 && left - p.read >= BLOCK + LOOKAHEAD && room - p.written >= BLOCK_OUT) {
        if (threes) {
            run_three_byte_blocks(lookup, p.read, p.written, p.carried, p.non_identical, in, left,
                                  out, room, most, with_fours, limits);
            if (most == 0 || left - p.read < BLOCK + LOOKAHEAD || room - p.written < BLOCK_OUT)
                return;
        }
        --most;
        const block_front f =
            front_of<Lookup::threes>(in + p.read, BLOCK, LOOKAHEAD, p.carried, limits, false);
        __m512i found[2];
        find_codes(lookup, f, found);
        const block_done b = back_of<false>(f, found, out + p.written, limits);
        if (!went_on(p, b)) return;
        const bool fours = f.c.no_twos && !f.c.only_threes && fours_skip_letters<Lookup>(limits);
        with_fours |= fours;
        threes = (f.ascii_only || f.c.only_threes || with_fours) && threes_skip_letters(limits);
    }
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
            const block_front a =
                front_of<Lookup::threes>(in + p.read, BLOCK, LOOKAHEAD, p.carried, limits, Letters);
            const block_front b =
                front_of<Lookup::threes>(in + p.read + BLOCK, BLOCK, LOOKAHEAD,
                                         a.ascii_only ? 0 : a.c.carried, limits, Letters);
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
    if constexpr (Lookup::threes && !Letters) {
        run_blocks_with_threes(lookup, p, in, left, out, room, most, limits);
        return;
    }
    while (most > 0 && left - p.read >= BLOCK + LOOKAHEAD && room - p.written >= BLOCK_OUT) {
        --most;
        const block_done b = convert_block<Letters>(lookup, in + p.read, out + p.written, BLOCK,
                                                    LOOKAHEAD, p.carried, limits);
        if (!went_on(p, b) || !letters_go_on<Letters>(quiet, b)) return;
    }
}

// The blocks by the letters' rules, out of line: inlined beside the others,
// their work would take registers and room from the common blocks.
template <class Lookup>
HK_AVX512_APART void run_letter_blocks(
    const Lookup& lookup, blocks_progress& p, const unsigned char* in, size_t left,
    unsigned char* out, size_t room, size_t& most, const plain_block_limits& limits) {
    // A copy that the blocks' stores cannot reach, so that what the rules
    // read of it stays in registers.
    const plain_block_limits own = limits;
    run_whole_blocks<true>(lookup, p, in, left, out, room, most, own);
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
        run_letter_blocks(lookup, p, in, left, out, room, most, limits);
        if (p.ended || most == 0) return;
    }
}

// Whether whole blocks are left to run.
inline bool whole_blocks_left(const blocks_progress& p, size_t left, size_t room) {
    return !p.ended && left - p.read >= BLOCK + LOOKAHEAD && room - p.written >= BLOCK_OUT;
}

// After the whole blocks, windows up to the end of the input or the room: a
// window ends before a character that it cuts, which begins the next one.
// Out of line, as the letters' blocks are, whose rules the windows follow.
template <class Lookup>
HK_AVX512_APART plain_block_done finish_blocks(const Lookup& lookup, blocks_progress p,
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
