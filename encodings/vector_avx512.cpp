// Plain blocks of the direct-lookup build with AVX-512: sixty-four bytes of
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
// The AVX-512 table of operations lives here too, in both builds: the
// other direction's run is in vector_avx512_big5_utf8.cpp.
#if defined(__x86_64__)

#include <algorithm>
#include <bit>

#include "encodings/BIG5-HKSCS2008_fast_lookup.h"
#include "encodings/BIG5-HKSCS2008_utf8_run.h"
#include "encodings/vector_avx512.h"
#include "encodings/vector_paths.h"

namespace hkconv {

#if HKCONV_FAST_LOOKUP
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

// What sixteen lanes of leads give: their codes, and the lanes that no
// block may take.
struct looked_up {
    __m512i codes;
    __mmask16 refused;
};

// Of the lanes, those whose letter begins no sequence: the character after
// it is in the block (it ends before `end`, and its lead, if it has one, is
// in these sixteen lanes) and is none that may follow a letter. `places`:
// each lane's lead position; `more`: whether leads follow the sixteen, so
// that the last lane's next character is not known here.
HK_AVX512 __mmask16 begin_no_sequence(__m512i cp, __m512i places, __mmask16 long3,
                                      __mmask16 long4, __mmask16 lanes, bool more, size_t end,
                                      const plain_block_limits& limits) {
    // ASCII or a byte that ends the block may follow a letter: then only a
    // lead tells.
    if (limits.follow_lo < 0x80) return 0;
    const __m512i one = words_of(1);
    const __m512i upto3 = _mm512_mask_add_epi32(words_of(2), long3, words_of(2), one);
    const __m512i length = _mm512_mask_add_epi32(upto3, long4, upto3, one);
    const __m512i after = _mm512_add_epi32(places, length);
    const __mmask16 next_is_lead = static_cast<__mmask16>(lanes >> 1);
    const __mmask16 next_adjacent =
        next_is_lead & _mm512_cmpeq_epi32_mask(_mm512_alignr_epi32(one, places, 1), after);
    const __mmask16 next_follows = _mm512_cmple_epu32_mask(
        _mm512_sub_epi32(_mm512_alignr_epi32(one, cp, 1), words_of(limits.follow_lo)),
        words_of(limits.follow_hi - limits.follow_lo));
    // Without a lead after it in the lanes, the character after a letter is
    // ASCII when it lies in the block, unless leads follow the lanes.
    const auto last_unknown = static_cast<__mmask16>(more ? 0x8000 : 0);
    const __mmask16 ascii_after =
        ~next_is_lead & ~last_unknown &
        _mm512_cmplt_epu32_mask(after, words_of(static_cast<uint32_t>(end)));
    return static_cast<__mmask16>(((next_is_lead & ~(next_adjacent & next_follows)) | ascii_after) &
                                  lanes);
}

HK_AVX512 looked_up look_up(__m512i bytes, __m512i places, __mmask16 lanes, bool more,
                            size_t end, const plain_block_limits& limits) {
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
    const __mmask16 in_table = lanes & _mm512_cmplt_epu32_mask(cp, words_of(FAST_LIMIT));
    const __m512i codes = _mm512_and_si512(
        _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), in_table, cp, fast_flat_codes, 2),
        words_of(0xFFFF));

    __mmask16 refused = overlong | _mm512_cmpeq_epi32_mask(codes, _mm512_setzero_si512());
    if (limits.compose_lo <= limits.compose_hi) {
        const __mmask16 letters =
            lanes & _mm512_cmple_epu32_mask(_mm512_sub_epi32(cp, words_of(limits.compose_lo)),
                                            words_of(limits.compose_hi - limits.compose_lo));
        if (letters != 0)
            refused |= letters & ~begin_no_sequence(cp, places, long3, long4, lanes, more, end,
                                                    limits);
    }
    return {codes, static_cast<__mmask16>(refused & lanes)};
}

// What a block did: bytes read up to where it ended (64 when it took all),
// bytes written, and the next block's first bytes that it owns.
struct block_done {
    size_t end;
    size_t written;
    uint64_t carried;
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
        return {window, window, 0};
    }
    const __m512i ahead = _mm512_maskz_loadu_epi8(below(lookahead), in + window);
    const classes c = classify(v, ahead, inside, carried, limits.stop_at_nul);
    block_done done{c.end, 0, c.carried};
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
    const looked_up first =
        look_up(lead_bytes(v, ahead, positions, 0), lead_places(positions, 0),
                static_cast<__mmask16>(below(n)), n > 16, c.end, limits);
    __m512i codes = _mm512_castsi256_si512(_mm512_cvtepi32_epi16(first.codes));
    uint32_t refused = first.refused;
    if (n > 16) {
        const looked_up second =
            look_up(lead_bytes(v, ahead, positions, 1), lead_places(positions, 1),
                    static_cast<__mmask16>(below(n - 16)), false, c.end, limits);
        codes = _mm512_inserti64x4(codes, _mm512_cvtepi32_epi16(second.codes), 1);
        refused |= uint32_t{second.refused} << 16;
    }
    if (refused != 0) {
        // The run ends at the lead of the first character refused.
        const auto k = static_cast<char>(std::countr_zero(refused));
        done.end = static_cast<unsigned char>(_mm_cvtsi128_si32(
            _mm512_castsi512_si128(_mm512_permutexvar_epi8(bytes_of(k), positions))));
        leads &= below(done.end);
        ascii &= below(done.end);
    }
    // High byte first, at the lead; the low byte after it.
    const __m512i big_endian = _mm512_shuffle_epi8(
        codes, _mm512_set4_epi32(0x0E0F0C0D, 0x0A0B0809, 0x06070405, 0x02030001));
    const __mmask64 pairs = leads | (leads << 1);
    const __m512i put =
        _mm512_mask_blend_epi8(pairs, v, _mm512_maskz_expand_epi8(pairs, big_endian));
    const __mmask64 keep = ascii | pairs;
    const auto kept = static_cast<size_t>(std::popcount(keep));
    _mm512_mask_storeu_epi8(out, below(kept), _mm512_maskz_compress_epi8(keep, put));
    // A character at the last byte: its low byte, the last of the codes'.
    const auto last = static_cast<__mmask16>(leads >> 63);
    const __m512i low = _mm512_permutexvar_epi8(bytes_of(static_cast<char>(2 * n - 1)), big_endian);
    _mm_mask_storeu_epi8(out + kept, last, _mm512_castsi512_si128(low));
    done.written = kept + last;
    return done;
}

__attribute__((target(HK_AVX512_TARGET))) plain_block_done convert_plain_blocks_avx512(
    const unsigned char* in, size_t left, unsigned char* out, size_t room,
    const plain_block_limits& limits) {
    size_t read = 0;
    size_t written = 0;
    uint64_t carried = 0;
    // Blocks 64 bytes apart, while the input has their look-ahead and the
    // room the most they write.
    while (left - read >= BLOCK + LOOKAHEAD && room - written >= BLOCK_OUT) {
        const block_done b =
            convert_block(in + read, out + written, BLOCK, LOOKAHEAD, carried, limits);
        written += b.written;
        if (b.end < BLOCK) return {read + b.end, written};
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
        if (b.end < window && (window < BLOCK || b.end + LOOKAHEAD + 1 <= window)) break;
    }
    return {read, written};
}

}  // namespace
#endif

// The default build searches its table with AVX2; the direct-lookup build
// has no search in its plain runs.
extern const vector_ops avx512_vector_ops = {
    .path = vector_path::avx512,
    .name = "avx512",
#if HKCONV_FAST_LOOKUP
    .search_window = PORTABLE_SEARCH_WINDOW,
    .find_rows = find_rows_portable,
    .ucs4_to_big5_codes = ucs4_to_big5_codes_portable,
    .convert_plain_blocks = convert_plain_blocks_avx512,
    .block_input_min = BLOCK,
    .block_room_min = 1,
#else
    .search_window = SEARCH_WINDOW_MAX,
    .find_rows = find_rows_avx2,
    .ucs4_to_big5_codes = ucs4_to_big5_codes_avx2,
    .convert_plain_blocks = nullptr,
    .block_input_min = 0,
    .block_room_min = 0,
#endif
    .convert_big5_utf8_run = convert_big5hk2008_utf8_run_avx512,
};

}  // namespace hkconv

#endif
