// Plain blocks of the direct-lookup build with AVX-512: sixty-four bytes of
// UTF-8 a block, every character of one to four bytes converted without a
// branch that depends on the text.
//
// One block, in three steps:
// - Class every byte by masks (ASCII, a lead of two, three or four bytes
//   whose continuation bytes follow, a continuation byte that such a lead
//   owns). The first byte that is none of these (or NUL in string mode, or
//   past the window) ends the block.
// - Gather the bytes of each lead (a compress of the lead positions, then a
//   byte permute, four bytes to a 32-bit lane), make the code points, and
//   look them up in the direct table with two gathers per sixteen. The
//   first character without a code, overlong, or a composition letter ends
//   the block there.
// - Write: the Big5 codes expanded to the lead and the byte after it, the
//   ASCII bytes kept, everything else compressed out, and one masked store
//   of exactly the bytes made. Every character writes at most as many bytes
//   as it reads, so a window no larger than the room always fits.
// Masked loads read nothing past the window, and a window is never larger
// than the input or the room left, so blocks run from the first byte on.
#if defined(__x86_64__) && HKCONV_FAST_LOOKUP

// GCC 12's AVX-512 headers start many intrinsics from an undefined
// register, which its own uninitialised-use warning then reports.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <bit>

#include "encodings/BIG5-HKSCS2008_fast_lookup.h"
#include "encodings/vector_paths.h"

#define HK_AVX512_TARGET "avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt"
#define HK_AVX512 __attribute__((target(HK_AVX512_TARGET), always_inline)) inline

namespace hkconv {
namespace {

constexpr size_t BLOCK = 64;
// A character that begins this close to a full window's end may be cut by
// it: the next block begins there instead of the block loop stopping.
constexpr size_t LONGEST_CHARACTER = 4;

// Sixty-four bits set below n (n at most 64).
HK_AVX512 __mmask64 below(size_t n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

HK_AVX512 __m512i bytes_of(char c) { return _mm512_set1_epi8(c); }

// Bytes of v in [lo, lo + span), as unsigned numbers.
HK_AVX512 __mmask64 in_range(__m512i v, unsigned char lo, unsigned char span) {
    return _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, bytes_of(static_cast<char>(lo))),
                                  bytes_of(static_cast<char>(span)));
}

// Where a block's characters lie.
struct classes {
    __mmask64 ascii;  // ASCII bytes before `end`
    __mmask64 leads;  // leads of the characters before `end`
    size_t end;       // bytes of whole characters that the block may take
};

HK_AVX512 classes classify(__m512i v, __mmask64 inside, bool stop_at_nul) {
    const __mmask64 ascii = ~_mm512_movepi8_mask(v) & inside;
    const __mmask64 cont = _mm512_cmplt_epi8_mask(v, bytes_of(-64));  // 80-BF
    const __mmask64 c1 = cont >> 1, c2 = cont >> 2, c3 = cont >> 3;
    const __mmask64 two = in_range(v, 0xC2, 0x1E) & c1;
    const __mmask64 three = in_range(v, 0xE0, 0x10) & c1 & c2;
    const __mmask64 four = in_range(v, 0xF0, 0x05) & c1 & c2 & c3;
    const __mmask64 leads = two | three | four;
    const __mmask64 owned = (leads << 1) | ((three | four) << 2) | (four << 3);
    __mmask64 stop = ~(ascii | leads | owned);  // the bytes past the window too
    if (stop_at_nul) stop |= _mm512_mask_cmpeq_epi8_mask(inside, v, _mm512_setzero_si512());
    const size_t end = stop == 0 ? BLOCK : static_cast<size_t>(std::countr_zero(stop));
    return {ascii & below(end), leads & below(end), end};
}

// For sixteen leads from the `quarter`-th sixteen bytes of positions: the
// four bytes at each, one 32-bit lane a lead.
HK_AVX512 __m512i lead_bytes(__m512i v, __m512i positions, int quarter) {
    const __m128i p = quarter == 0 ? _mm512_castsi512_si128(positions)
                                   : _mm512_extracti32x4_epi32(positions, 1);
    // Each position four times in its lane, plus 0, 1, 2, 3.
    const __m512i spread = _mm512_shuffle_epi8(
        _mm512_cvtepu8_epi32(p),
        _mm512_set4_epi32(0x0C0C0C0C, 0x08080808, 0x04040404, 0x00000000));
    return _mm512_permutexvar_epi8(_mm512_add_epi8(spread, _mm512_set1_epi32(0x03020100)), v);
}

// What sixteen lanes of leads give: their codes, and the lanes that no
// block may take.
struct looked_up {
    __m512i codes;
    __mmask16 refused;
};

HK_AVX512 looked_up look_up(__m512i bytes, __mmask16 lanes, const plain_block_limits& limits) {
    const __m512i six = _mm512_set1_epi32(0x3F);
    const __m512i lead = _mm512_and_si512(bytes, _mm512_set1_epi32(0xFF));
    const __mmask16 long3 = _mm512_cmpge_epu32_mask(lead, _mm512_set1_epi32(0xE0));
    const __mmask16 long4 = _mm512_cmpge_epu32_mask(lead, _mm512_set1_epi32(0xF0));
    // The lead's bits (five of C2-DF, four of E0-EF, three of F0-F4: E0-EF
    // have their fifth bit clear), then six bits of each continuation byte.
    __m512i cp = _mm512_and_si512(
        lead, _mm512_mask_mov_epi32(_mm512_set1_epi32(0x1F), long4, _mm512_set1_epi32(0x07)));
    cp = _mm512_or_si512(_mm512_slli_epi32(cp, 6),
                         _mm512_and_si512(_mm512_srli_epi32(bytes, 8), six));
    cp = _mm512_mask_or_epi32(cp, long3, _mm512_slli_epi32(cp, 6),
                              _mm512_and_si512(_mm512_srli_epi32(bytes, 16), six));
    cp = _mm512_mask_or_epi32(cp, long4, _mm512_slli_epi32(cp, 6),
                              _mm512_and_si512(_mm512_srli_epi32(bytes, 24), six));

    // Overlong forms: three bytes below U+0800, four below U+10000.
    const __mmask16 overlong =
        (long3 & ~long4 & _mm512_cmplt_epu32_mask(cp, _mm512_set1_epi32(0x800))) |
        (long4 & _mm512_cmplt_epu32_mask(cp, _mm512_set1_epi32(0x10000)));
    // Code points of the Basic Multilingual Plane from its one-level table,
    // the planes above it (few in most text) through the two levels.
    const __mmask16 bmp =
        lanes & _mm512_cmplt_epu32_mask(cp, _mm512_set1_epi32(static_cast<int>(FAST_BMP_LIMIT)));
    __m512i codes =
        _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), bmp, cp, fast_bmp_codes, 2);
    const __mmask16 above = lanes & ~bmp &
        _mm512_cmplt_epu32_mask(cp, _mm512_set1_epi32(static_cast<int>(FAST_LIMIT)));
    if (above != 0) {
        const __m512i block = _mm512_and_si512(
            _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), above,
                                        _mm512_srli_epi32(cp, FAST_BLOCK_BITS), fast_block_of, 2),
            _mm512_set1_epi32(0xFFFF));
        const __m512i entry = _mm512_or_si512(
            _mm512_slli_epi32(block, FAST_BLOCK_BITS),
            _mm512_and_si512(cp, _mm512_set1_epi32((1 << FAST_BLOCK_BITS) - 1)));
        codes = _mm512_mask_i32gather_epi32(codes, above, entry, fast_codes, 2);
    }
    codes = _mm512_and_si512(codes, _mm512_set1_epi32(0xFFFF));

    __mmask16 refused = overlong | _mm512_cmpeq_epi32_mask(codes, _mm512_setzero_si512());
    if (limits.compose_lo <= limits.compose_hi) {
        const __m512i from_lo =
            _mm512_sub_epi32(cp, _mm512_set1_epi32(static_cast<int>(limits.compose_lo)));
        refused |= _mm512_cmple_epu32_mask(
            from_lo, _mm512_set1_epi32(static_cast<int>(limits.compose_hi - limits.compose_lo)));
    }
    return {codes, static_cast<__mmask16>(refused & lanes)};
}

struct block_done {
    size_t consumed;
    size_t written;
};

// One block of at most `window` bytes (at most 64).
HK_AVX512 block_done convert_block(const unsigned char* in, unsigned char* out, size_t window,
                                   const plain_block_limits& limits) {
    const __mmask64 inside = below(window);
    const __m512i v = _mm512_maskz_loadu_epi8(inside, in);
    if (_mm512_movepi8_mask(v) == 0 &&
        !(limits.stop_at_nul && _mm512_mask_cmpeq_epi8_mask(inside, v, _mm512_setzero_si512()))) {
        _mm512_mask_storeu_epi8(out, inside, v);
        return {window, window};
    }
    const classes c = classify(v, inside, limits.stop_at_nul);
    size_t end = c.end;
    __mmask64 leads = c.leads;
    __mmask64 ascii = c.ascii;
    const auto n = static_cast<unsigned>(std::popcount(leads));  // at most 32
    if (n != 0) {
        const __m512i positions = _mm512_maskz_compress_epi8(
            leads, _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48,
                                   47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32,
                                   31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                                   15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
        const looked_up first = look_up(lead_bytes(v, positions, 0),
                                        static_cast<__mmask16>(below(n)), limits);
        __m512i codes = _mm512_castsi256_si512(_mm512_cvtepi32_epi16(first.codes));
        uint32_t refused = first.refused;
        if (n > 16) {
            const looked_up second = look_up(lead_bytes(v, positions, 1),
                                             static_cast<__mmask16>(below(n - 16)), limits);
            codes = _mm512_inserti64x4(codes, _mm512_cvtepi32_epi16(second.codes), 1);
            refused |= uint32_t{second.refused} << 16;
        }
        if (refused != 0) {
            // The block ends at the lead of the first character refused.
            const auto k = static_cast<char>(std::countr_zero(refused));
            end = static_cast<size_t>(static_cast<unsigned char>(_mm_cvtsi128_si32(
                _mm512_castsi512_si128(_mm512_permutexvar_epi8(bytes_of(k), positions)))));
            leads &= below(end);
            ascii &= below(end);
        }
        // High byte first, at the lead; the low byte after it.
        const __m512i big_endian = _mm512_shuffle_epi8(
            codes, _mm512_set4_epi32(0x0E0F0C0D, 0x0A0B0809, 0x06070405, 0x02030001));
        const __mmask64 pairs = leads | (leads << 1);
        const __m512i put =
            _mm512_mask_blend_epi8(pairs, v, _mm512_maskz_expand_epi8(pairs, big_endian));
        const __mmask64 keep = ascii | pairs;
        const auto written = static_cast<size_t>(std::popcount(keep));
        _mm512_mask_storeu_epi8(out, below(written), _mm512_maskz_compress_epi8(keep, put));
        return {end, written};
    }
    _mm512_mask_storeu_epi8(out, ascii, v);
    return {end, end};
}

__attribute__((target(HK_AVX512_TARGET))) plain_block_done convert_plain_blocks_avx512(
    const unsigned char* in, size_t left, unsigned char* out, size_t room,
    const plain_block_limits& limits) {
    plain_block_done total{0, 0};
    while (total.consumed < left && total.written < room) {
        const size_t window =
            std::min({left - total.consumed, room - total.written, BLOCK});
        const block_done b = convert_block(in + total.consumed, out + total.written, window, limits);
        total.consumed += b.consumed;
        total.written += b.written;
        // A block that ended early ends the run, unless what ended it is a
        // character that a full window may have cut.
        if (b.consumed < window && (window < BLOCK || b.consumed + LONGEST_CHARACTER <= window))
            break;
    }
    return total;
}

}  // namespace

extern const vector_ops avx512_vector_ops = {
    .path = vector_path::avx512,
    .name = "avx512",
    .search_window = PORTABLE_SEARCH_WINDOW,
    .find_rows = find_rows_portable,
    .ucs4_to_big5_codes = ucs4_to_big5_codes_portable,
    .convert_plain_blocks = convert_plain_blocks_avx512,
    .block_input_min = 1,
    .block_room_min = 1,
};

}  // namespace hkconv

#endif
