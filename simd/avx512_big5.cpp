// The Big5 job with AVX-512.
//
// From UTF-8: plain blocks of the direct-lookup build with AVX-512: sixty-four bytes of
// UTF-8 a block, every character of one to four bytes converted without a
// branch that depends on the text.
//
// One block, in three steps:
// - Class every byte by masks (ASCII, a lead of two, three or four bytes
//   whose continuation bytes follow, a continuation byte that such a lead
//   owns). The first byte that is none of these (or NUL in string mode)
//   ends the run there.
// - Gather the bytes of each lead (a compress of the lead positions, then a
//   byte permute, four bytes to a 32-bit lane), make the code points, and
//   look them up in the one-level direct table, one gather per sixteen. The
//   first character without a code, overlong, or a composition letter
//   that the character after it may join ends the run at its lead.
// - Write: the Big5 codes expanded to the lead and the byte after it, the
//   ASCII bytes kept, everything else compressed out, and one masked store
//   of exactly the bytes made.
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
// The other direction, in both builds: plain runs from BIG5-HKSCS to
// UTF-8, sixty-four bytes of Big5 a block, 64 bytes apart whatever they
// hold, and the portable run (scalar_big5.cpp, whose rules these are) for
// what is left. One block:
// - Which bytes begin a double-byte code: a byte from 0x80 up that is not
//   the second byte of the code before it. Within a stretch of such bytes
//   they pair off from its start, so a code begins at every other byte of
//   it; which ones follows from whether the stretch starts at an even or an
//   odd place, found for all stretches at once by one addition. The block
//   before says whether the first byte is a second byte.
// - The leads' codes looked up in the direct table, one gather per sixteen:
//   0 for a pair that is no character, and the four composed characters
//   are told by their entries. The first such code, or NUL in string mode,
//   ends the run there.
// - The characters in order, sixteen 32-bit lanes at a time, ASCII bytes
//   and the leads' entries expanded between them; each lane's UTF-8 bytes
//   (the entry's significant bytes, or the one ASCII byte) compressed
//   together and stored with one masked store.
#if defined(__x86_64__)

#include <algorithm>
#include <bit>

#include "encodings/BIG5-HKSCS2008_fast_lookup.h"
#include "encodings/BIG5-HKSCS2008_utf8_tab.h"
#include "simd/avx512.h"
#include "simd/big5.h"

namespace hkconv {

#if HKCONV_FAST_LOOKUP
namespace from_utf8 {
namespace {

constexpr size_t BLOCK = 64;
// Bytes after a block that its last character may reach.
constexpr size_t LOOKAHEAD = 3;
// Bytes a block writes at most: one character a byte, and one more for a
// character at its last byte.
constexpr size_t BLOCK_OUT = BLOCK + 1;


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

// The `half`-th sixteen of the lead positions, one 32-bit lane each.
HK_AVX512 __m512i lead_places(__m512i positions, int half) {
    return _mm512_cvtepu8_epi32(half == 0 ? _mm512_castsi512_si128(positions)
                                          : _mm512_extracti32x4_epi32(positions, 1));
}

// Sixteen leads decoded, one 32-bit lane each: their code points, which
// are of three or of four bytes, and which are in an overlong form.
struct decoded {
    __m512i cp;
    __mmask16 long3;
    __mmask16 long4;
    __mmask16 overlong;
};

HK_AVX512 decoded decode(__m512i bytes) {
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

// The sixteen leads after a sixteen, for the character after its last:
// decoded, their places, and whether there are any.
struct next_sixteen {
    decoded leads;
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

// What sixteen lanes of leads give: their codes, the lanes that no block
// may take, those without a code that it takes (code 0) with the ones among
// them of three bytes or more, and of four, and the lanes of marks that the
// letter before them took (one more than sixteen: the last lane's mark is
// the first of the next sixteen).
struct looked_up {
    __m512i codes;
    __mmask16 refused;
    __mmask16 unmapped;
    __mmask16 long3;
    __mmask16 long4;
    uint32_t taken;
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

HK_AVX512 letter_lanes look_at_letters(const decoded& d, __m512i codes, __m512i places,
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

HK_AVX512 looked_up look_up(const decoded& d, __m512i places, __mmask16 lanes,
                            const next_sixteen& next, const block_end& end,
                            const plain_block_limits& limits) {
    const __mmask16 in_table = lanes & _mm512_cmplt_epu32_mask(d.cp, words_of(FAST_LIMIT));
    const __m512i codes = _mm512_and_si512(
        _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), in_table, d.cp, fast_flat_codes, 2),
        words_of(0xFFFF));

    // Surrogates and values past U+10FFFF are values of the module's UTF-8,
    // without a code like any other.
    const __mmask16 without_code =
        _mm512_cmpeq_epi32_mask(codes, _mm512_setzero_si512()) & ~d.overlong;
    const auto unmapped =
        static_cast<__mmask16>((limits.unmapped.taken ? without_code : 0) & lanes);
    __mmask16 refused = d.overlong | (without_code & ~unmapped);
    if (limits.compose_lo <= limits.compose_hi) {
        const __mmask16 letters =
            lanes & _mm512_cmple_epu32_mask(_mm512_sub_epi32(d.cp, words_of(limits.compose_lo)),
                                            words_of(limits.compose_hi - limits.compose_lo));
        if (letters != 0) {
            const letter_lanes l =
                look_at_letters(d, codes, places, letters, lanes, next, end, limits);
            refused |= letters & ~(l.alone | l.composed);
            return {l.codes,   static_cast<__mmask16>(refused & lanes), unmapped, d.long3,
                    d.long4,   uint32_t{l.composed} << 1};
        }
    }
    return {codes, static_cast<__mmask16>(refused & lanes), unmapped, d.long3, d.long4, 0};
}

// What a block did: bytes read up to where it ended (64 when it took all),
// bytes written, the next block's first bytes that it owns, and the bytes
// of the characters without a code that it took.
struct block_done {
    size_t end;
    size_t written;
    uint64_t carried;
    size_t non_identical;
};

// One block at in, of `window` bytes (at most 64), reading `lookahead`
// bytes after them (0 or LOOKAHEAD).
HK_AVX512 block_done convert_block(const unsigned char* in, unsigned char* out, size_t window,
                                   size_t lookahead, uint64_t carried,
                                   const plain_block_limits& limits) {
    const __mmask64 inside = below(window);
    const __m512i v = _mm512_maskz_loadu_epi8(inside, in);
    const bool nul_stops = limits.stop_at_nul &&
                           _mm512_mask_cmpeq_epi8_mask(inside, v, _mm512_setzero_si512()) != 0;
    if (_mm512_movepi8_mask(v) == 0 && !nul_stops) {
        _mm512_mask_storeu_epi8(out, inside, v);
        return {window, window, 0, 0};
    }
    const __m512i ahead = _mm512_maskz_loadu_epi8(below(lookahead), in + window);
    const classes c = classify(v, ahead, inside, carried, limits.stop_at_nul);
    block_done done{c.end, 0, c.carried, 0};
    __mmask64 leads = c.leads;
    __mmask64 ascii = c.ascii;
    const auto n = static_cast<unsigned>(std::popcount(leads));  // at most 32
    if (n == 0) {
        // ASCII up to the end, after the bytes that the block before owns.
        done.written = static_cast<size_t>(std::popcount(ascii));
        _mm512_mask_storeu_epi8(out, below(done.written), _mm512_maskz_compress_epi8(ascii, v));
        return done;
    }
    const __m512i positions = _mm512_maskz_compress_epi8(leads, byte_places());
    const next_sixteen none{{_mm512_set1_epi32(-1), 0, 0, 0}, _mm512_set1_epi32(-1), false};
    const block_end end{
        c.end, window,
        c.end == window
            ? static_cast<uint32_t>(~_mm512_movepi8_mask(ahead) & below(lookahead))
            : 0};
    const next_sixteen second_leads =
        n > 16 ? next_sixteen{decode(lead_bytes(v, ahead, positions, 1)),
                              lead_places(positions, 1), true}
               : none;
    const looked_up first =
        look_up(decode(lead_bytes(v, ahead, positions, 0)), lead_places(positions, 0),
                static_cast<__mmask16>(below(n)), second_leads, end, limits);
    __m512i codes = _mm512_castsi256_si512(_mm512_cvtepi32_epi16(first.codes));
    uint32_t refused = first.refused;
    uint32_t unmapped = first.unmapped;
    uint32_t long3 = first.long3;
    uint32_t long4 = first.long4;
    uint32_t taken = first.taken;
    if (n > 16) {
        const looked_up second =
            look_up(second_leads.leads, second_leads.places,
                    static_cast<__mmask16>(below(n - 16)), none, end, limits);
        codes = _mm512_inserti64x4(codes, _mm512_cvtepi32_epi16(second.codes), 1);
        refused |= uint32_t{second.refused} << 16;
        unmapped |= uint32_t{second.unmapped} << 16;
        long3 |= uint32_t{second.long3} << 16;
        long4 |= uint32_t{second.long4} << 16;
        taken |= second.taken << 16;
    }
    // A mark taken by its letter is written with it, though it has no code.
    refused &= ~taken;
    unmapped &= ~taken;
    if (refused != 0) {
        // The run ends at the lead of the first character refused.
        const int k = std::countr_zero(refused);
        done.end = static_cast<unsigned char>(_mm_cvtsi128_si32(_mm512_castsi512_si128(
            _mm512_permutexvar_epi8(bytes_of(static_cast<char>(k)), positions))));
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
    __m512i put = _mm512_mask_blend_epi8(pairs, v, _mm512_maskz_expand_epi8(pairs, big_endian));
    put = _mm512_mask_blend_epi8(replaced, put,
                                 bytes_of(static_cast<char>(limits.unmapped.replacement)));
    const __mmask64 keep = ascii | pairs | replaced;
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

__attribute__((target(HK_AVX512_TARGET))) plain_block_done convert_plain_blocks_avx512(
    const unsigned char* in, size_t left, unsigned char* out, size_t room,
    const plain_block_limits& limits) {
    size_t read = 0;
    size_t written = 0;
    size_t non_identical = 0;
    uint64_t carried = 0;
    // Blocks 64 bytes apart, while the input has their look-ahead and the
    // room the most they write.
    while (left - read >= BLOCK + LOOKAHEAD && room - written >= BLOCK_OUT) {
        const block_done b =
            convert_block(in + read, out + written, BLOCK, LOOKAHEAD, carried, limits);
        written += b.written;
        non_identical += b.non_identical;
        if (b.end < BLOCK) return {read + b.end, written, non_identical};
        read += BLOCK;
        carried = b.carried;
    }
    read += static_cast<size_t>(std::popcount(carried));
    // Then windows up to the end of the input or the room: a window ends
    // before a character that it cuts, which begins the next one.
    while (read < left && written < room) {
        const size_t window = std::min({left - read, room - written, BLOCK});
        const block_done b = convert_block(in + read, out + written, window, 0, 0, limits);
        read += b.end;
        written += b.written;
        non_identical += b.non_identical;
        if (b.end < window && (window < BLOCK || b.end + LOOKAHEAD + 1 <= window)) break;
    }
    return {read, written, non_identical};
}

}  // namespace
}  // namespace from_utf8
#endif

namespace to_utf8 {
namespace {

constexpr size_t BLOCK = 64;
// A code that begins at a block's last byte ends in the next one.
constexpr size_t LOOKAHEAD = 1;
// Bytes a block writes at most: four for each code, one begun at its last
// byte among them.
constexpr size_t BLOCK_OUT = 4 * (BLOCK / 2 + 1);

constexpr uint64_t EVEN_PLACES = 0x5555555555555555ull;


// The leads among the bytes from 0x80 up (`high`), given whether the first
// byte is the second byte of a code begun before (`carried`).
HK_AVX512 uint64_t leads_of(uint64_t high, bool carried) {
    const uint64_t starts = high & ~(high << 1);
    // Stretches whose first lead is at an odd place: those starting at one,
    // and one at the block's start that begins with a second byte.
    const uint64_t odd_starts = (starts & ~EVEN_PLACES) | (carried ? high & 1u : 0u);
    // Adding a stretch's first bit clears the whole stretch.
    const uint64_t odd_stretches = high & ~(high + odd_starts);
    return (high & ~odd_stretches & EVEN_PLACES) | (odd_stretches & ~EVEN_PLACES);
}

// The table entries of sixteen leads from the `half`-th sixteen of their
// places: each lead's byte and the one after it, from ahead past the block.
HK_AVX512 __m512i lead_entries(__m512i v, __m512i ahead, __m512i places, int half,
                               __mmask16 lanes) {
    const __m128i p = half == 0 ? _mm512_castsi512_si128(places)
                                : _mm512_extracti32x4_epi32(places, 1);
    // Each lane: the place, and the place plus one, in its two low bytes.
    const __m512i place = _mm512_cvtepu8_epi32(p);
    const __m512i next = _mm512_add_epi32(place, words_of(1));
    const __m512i pick = _mm512_or_si512(place, _mm512_slli_epi32(next, 8));
    const __m512i pair =
        _mm512_and_si512(_mm512_permutex2var_epi8(v, pick, ahead), words_of(0xFFFF));
    // lead * 256 + second byte, from the first lead that has a row.
    const __m512i lead = _mm512_and_si512(pair, words_of(0xFF));
    const __m512i code = _mm512_or_si512(_mm512_slli_epi32(lead, 8), _mm512_srli_epi32(pair, 8));
    const __m512i index = _mm512_sub_epi32(code, words_of(BIG5_UTF8_FIRST_LEAD * 256));
    const auto entries = static_cast<uint32_t>(big5hk2008_utf8_tab_entries);
    const __mmask16 in_table = lanes & _mm512_cmplt_epu32_mask(index, words_of(entries));
    return _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), in_table, index,
                                       big5hk2008_utf8_tab, 4);
}

// The entries with the composed characters whose sequences the rules give
// in their place.
HK_AVX512 __m512i with_sequences(__m512i entries, const big5_run_rules& rules) {
    for (unsigned i = 0; i < rules.composed_count; ++i)
        entries = _mm512_mask_mov_epi32(
            entries, _mm512_cmpeq_epi32_mask(entries, words_of(rules.composed[i])),
            words_of(rules.sequences[i]));
    return entries;
}

// Lanes whose entry no run may write: no character, or a composed one.
HK_AVX512 __mmask16 refused(__m512i entries, __mmask16 lanes) {
    const __mmask16 none = _mm512_cmpeq_epi32_mask(entries, _mm512_setzero_si512());
    const __mmask16 composed = _mm512_cmpeq_epi32_mask(
        _mm512_and_si512(entries, words_of(0xFEFF)), words_of(0x8CEF));
    return static_cast<__mmask16>((none | composed) & lanes);
}

// Writes sixteen characters' lanes: each lane's significant bytes, at least
// one (an ASCII NUL is a byte too). Returns the bytes written.
HK_AVX512 size_t write_lanes(__m512i chars, __mmask16 lanes, unsigned char* out) {
    const __m512i zeros = _mm512_srli_epi32(_mm512_lzcnt_epi32(chars), 3);  // 0-4 zero bytes
    const __m512i len = _mm512_max_epu32(_mm512_sub_epi32(words_of(4), zeros), words_of(1));
    const __m512i unused_bits = _mm512_sub_epi32(words_of(32), _mm512_slli_epi32(len, 3));
    const __m512i kept = _mm512_maskz_srlv_epi32(lanes, words_of(0xFFFFFFFF), unused_bits);
    const __mmask64 keep = _mm512_test_epi8_mask(kept, kept);
    const auto n = static_cast<size_t>(std::popcount(keep));
    _mm512_mask_storeu_epi8(out, below(n), _mm512_maskz_compress_epi8(keep, chars));
    return n;
}

struct block_done {
    size_t end;  // bytes read up to where the block ended, 64 when it took all
    size_t written;
    bool carried;  // the next block's first byte is the second byte of a code
};

HK_AVX512 block_done convert_block(const unsigned char* in, unsigned char* out, bool carried,
                                   const big5_run_rules& rules) {
    const bool stop_at_nul = rules.stop_at_nul;
    const __m512i v = _mm512_loadu_si512(in);
    const uint64_t high = _mm512_movepi8_mask(v);
    const uint64_t nul = stop_at_nul ? _mm512_cmpeq_epi8_mask(v, _mm512_setzero_si512()) : 0;
    if ((high | nul) == 0 && !carried) {
        _mm512_storeu_si512(out, v);
        return {BLOCK, BLOCK, false};
    }
    const __m512i ahead = _mm512_maskz_loadu_epi8(below(LOOKAHEAD), in + BLOCK);
    uint64_t leads = leads_of(high, carried);
    const uint64_t seconds = (leads << 1) | (carried ? 1u : 0u);
    uint64_t chars = (~high & ~seconds) | leads;
    block_done done{BLOCK, 0, (leads >> 63) != 0};

    const auto n = static_cast<unsigned>(std::popcount(leads));  // at most 32
    const __m512i lead_places = _mm512_maskz_compress_epi8(leads, byte_places());
    const __mmask16 first_lanes = static_cast<__mmask16>(below(n));
    const __m512i first =
        with_sequences(lead_entries(v, ahead, lead_places, 0, first_lanes), rules);
    __m512i second = _mm512_setzero_si512();
    uint32_t bad = refused(first, first_lanes);
    if (n > 16) {
        const auto lanes = static_cast<__mmask16>(below(n - 16));
        second = with_sequences(lead_entries(v, ahead, lead_places, 1, lanes), rules);
        bad |= uint32_t{refused(second, lanes)} << 16;
    }
    // The run ends at the first refused lead or NUL, whichever comes first.
    uint64_t stop = nul & ~seconds;
    if (bad != 0) stop |= _pdep_u64(uint64_t{1} << std::countr_zero(bad), leads);
    if (stop != 0) {
        done.end = static_cast<size_t>(std::countr_zero(stop));
        leads &= below(done.end);
        chars &= below(done.end);
        done.carried = false;
    }

    // The characters in order, sixteen lanes at a time: each an ASCII byte,
    // or for a code the next of the leads' entries.
    const __m512i char_places = _mm512_maskz_compress_epi8(chars, byte_places());
    const uint64_t code_chars = _pext_u64(leads, chars);
    const auto count = static_cast<unsigned>(std::popcount(chars));
    const __m512i lane_numbers =
        _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    unsigned codes_before = 0;
    for (unsigned group = 0; group * 16 < count; ++group) {
        const auto lanes = static_cast<__mmask16>(below(count - group * 16));
        const auto codes = static_cast<__mmask16>(code_chars >> (16 * group));
        const __m512i places = _mm512_permutexvar_epi8(
            _mm512_add_epi8(byte_places(), _mm512_set1_epi8(static_cast<char>(16 * group))),
            char_places);
        const __m512i ascii = _mm512_cvtepu8_epi32(
            _mm512_castsi512_si128(_mm512_permutexvar_epi8(places, v)));
        const __m512i entries = _mm512_permutex2var_epi32(
            first, _mm512_add_epi32(lane_numbers, words_of(codes_before)), second);
        done.written +=
            write_lanes(_mm512_mask_expand_epi32(ascii, codes, entries), lanes, out + done.written);
        codes_before += static_cast<unsigned>(std::popcount(static_cast<unsigned>(codes)));
    }
    return done;
}


__attribute__((target(HK_AVX512_TARGET))) void convert_big5hk2008_utf8_run_avx512(
    const unsigned char** in_pos, size_t* inbytesleft, unsigned char** out_pos,
    size_t* outbytesleft, const big5_run_rules& rules) {
    const unsigned char* in = *in_pos;
    size_t left = *inbytesleft;
    unsigned char* out = *out_pos;
    size_t room = *outbytesleft;
    bool carried = false;
    while (left >= BLOCK + LOOKAHEAD && room >= BLOCK_OUT) {
        const block_done b = convert_block(in, out, carried, rules);
        out += b.written;
        room -= b.written;
        if (b.end < BLOCK) {
            in += b.end;
            left -= b.end;
            carried = false;
            break;
        }
        in += BLOCK;
        left -= BLOCK;
        carried = b.carried;
    }
    // A code begun at the last block's end was written whole: its second
    // byte is read.
    if (carried) {
        ++in;
        --left;
    }
    *in_pos = in;
    *inbytesleft = left;
    *out_pos = out;
    *outbytesleft = room;
    convert_big5hk2008_utf8_run(in_pos, inbytesleft, out_pos, outbytesleft, rules);
}

}  // namespace
}  // namespace to_utf8

// The default build searches its table with AVX2; the direct-lookup build
// has no search in its plain runs.
extern const big5_ops avx512_big5_ops = {
    .path = hksimd::isa::avx512,
#if HKCONV_FAST_LOOKUP
    .search_window = PORTABLE_SEARCH_WINDOW,
    .find_rows = find_rows_portable,
    .ucs4_to_big5_codes = ucs4_to_big5_codes_portable,
    .convert_plain_blocks = from_utf8::convert_plain_blocks_avx512,
#else
    .search_window = SEARCH_WINDOW_MAX,
    .find_rows = find_rows_avx2,
    .ucs4_to_big5_codes = ucs4_to_big5_codes_avx2,
    .convert_plain_blocks = nullptr,
#endif
    .convert_big5_utf8_run = to_utf8::convert_big5hk2008_utf8_run_avx512,
};

}  // namespace hkconv

#endif
