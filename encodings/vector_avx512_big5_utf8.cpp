// Plain runs from BIG5-HKSCS to UTF-8 with AVX-512: sixty-four bytes of
// Big5 a block, 64 bytes apart whatever they hold, and the scalar run for
// what is left (BIG5-HKSCS2008_utf8_run.cpp, whose rules these are).
//
// One block:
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

#include <bit>

#include "encodings/BIG5-HKSCS2008_utf8_run.h"
#include "encodings/BIG5-HKSCS2008_utf8_tab.h"
#include "encodings/vector_avx512.h"
#include "encodings/vector_paths.h"

namespace hkconv {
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
                                   bool stop_at_nul) {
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
    const __m512i first = lead_entries(v, ahead, lead_places, 0, first_lanes);
    __m512i second = _mm512_setzero_si512();
    uint32_t bad = refused(first, first_lanes);
    if (n > 16) {
        const auto lanes = static_cast<__mmask16>(below(n - 16));
        second = lead_entries(v, ahead, lead_places, 1, lanes);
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

}  // namespace

__attribute__((target(HK_AVX512_TARGET))) void convert_big5hk2008_utf8_run_avx512(
    const unsigned char** in_pos, size_t* inbytesleft, unsigned char** out_pos,
    size_t* outbytesleft, bool stop_at_nul) {
    const unsigned char* in = *in_pos;
    size_t left = *inbytesleft;
    unsigned char* out = *out_pos;
    size_t room = *outbytesleft;
    bool carried = false;
    while (left >= BLOCK + LOOKAHEAD && room >= BLOCK_OUT) {
        const block_done b = convert_block(in, out, carried, stop_at_nul);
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
    convert_big5hk2008_utf8_run(in_pos, inbytesleft, out_pos, outbytesleft, stop_at_nul);
}

}  // namespace hkconv

#endif
