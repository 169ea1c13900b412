// Plain blocks of the direct-lookup build: sixteen bytes of UTF-8 decoded
// at once, their code points looked up in the direct table, and the Big5
// bytes packed with shuffles.
//
// One block: every byte is classed (ASCII, a lead of two or three bytes
// whose continuation bytes follow, a continuation byte that such a lead
// owns); the first byte that is none of these, or begins a character the
// block cannot take (overlong, a composition letter, NUL in string mode,
// no code, running past the sixteenth byte), ends the block. The code
// point of a character is made at its lead's position. A character of
// three bytes writes two, so the output is the block's bytes with the
// character codes put in (high byte at the lead, low byte after it) and
// each third byte left out, which a shuffle by the mask of kept bytes does.
//
// The codes are looked up lane by lane, every lane, leads or not: a loop
// over the leads alone ended at a different count in every block and
// mispredicted, and gathering them (two AVX2 gathers per eight code points)
// made the blocks 40% slower on the processors measured.
// The AVX2 table runs the same blocks compiled for AVX2, whose
// three-operand forms save the copies between registers. Every function
// carries its target itself (see vector_avx2.cpp).
#if defined(__x86_64__) && HKCONV_FAST_LOOKUP

#include <immintrin.h>

#include <cstring>
#include <utility>

#include "encodings/BIG5-HKSCS2008_fast_lookup.h"
#include "encodings/BIG5-HKSCS2008_utf8_run.h"
#include "encodings/vector_paths.h"

#define HK_SSE41 __attribute__((target("sse4.1"), always_inline)) inline

namespace hkconv {
namespace {

// For each mask of eight bits, the shuffle that gathers the bytes whose
// bits are set to the front (0x80: a zero byte), and how many there are.
struct compress_table {
    uint64_t pick[256];
    uint8_t count[256];
};

constexpr compress_table make_compress_table() {
    compress_table t{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        uint64_t pick = 0;
        unsigned n = 0;
        for (unsigned b = 0; b < 8; ++b)
            if ((mask >> b) & 1u) pick |= uint64_t{b} << (8 * n++);
        t.count[mask] = static_cast<uint8_t>(n);
        for (; n < 8; ++n) pick |= uint64_t{0x80} << (8 * n);
        t.pick[mask] = pick;
    }
    return t;
}

constexpr compress_table COMPRESS = make_compress_table();
static_assert(COMPRESS.pick[0x00] == 0x8080808080808080ull && COMPRESS.count[0x00] == 0);
static_assert(COMPRESS.pick[0x05] == 0x8080808080800200ull && COMPRESS.count[0x05] == 2);
static_assert(COMPRESS.pick[0xFF] == 0x0706050403020100ull && COMPRESS.count[0xFF] == 8);

// The positions of a block's characters and their code points.
struct decoded_block {
    __m128i bytes;
    __m128i cp_low;   // code points at positions 0-7 (16 bits; meaningful at leads)
    __m128i cp_high;  // at positions 8-15
    uint32_t leads;   // leads of the characters before `end`
    uint32_t thirds;  // third bytes of three-byte characters
    unsigned end;     // bytes of whole characters that the block can take
    bool stopped;     // a character at `end` that no block takes
};

// What one block did, and what it does when every character in it has a
// code: the next block starts from the latter without waiting for the
// lookups, and the two differ only where the blocks stop.
struct block_step {
    plain_block_done done;
    plain_block_done whole;
    bool stopped;  // the next block would begin with a character it cannot take
};

// One bit per byte of v (taken as signed) that is greater than `than`.
HK_SSE41 uint32_t greater(__m128i v, int than) {
    return static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(than)))));
}

// One bit per byte of v (taken as signed) that is less than `than`.
HK_SSE41 uint32_t less(__m128i v, int than) {
    return static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(than)), v)));
}

// Continuation bytes 0x80-0xBF are the signed bytes below -64.
HK_SSE41 uint32_t continuations(__m128i v) { return less(v, -64); }

// One bit per position of the 16-bit lanes of two vectors set.
HK_SSE41 uint32_t words_set(__m128i low, __m128i high) {
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
}

// Code points, taking each position as the lead of a two- or three-byte
// character (b0, b1, b2: the bytes at and after the positions, widened):
// the lead's bits and the next byte's six, and for three bytes six more.
HK_SSE41 __m128i code_points(__m128i b0, __m128i b1, __m128i b2) {
    const __m128i six = _mm_set1_epi16(0x3F);
    const __m128i is_three = _mm_cmpgt_epi16(b0, _mm_set1_epi16(0xDF));
    const __m128i lead_bits = _mm_blendv_epi8(_mm_set1_epi16(0x1F), _mm_set1_epi16(0x0F), is_three);
    const __m128i two = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b0, lead_bits), 6),
                                     _mm_and_si128(b1, six));
    const __m128i three = _mm_or_si128(_mm_slli_epi16(two, 6), _mm_and_si128(b2, six));
    return _mm_blendv_epi8(two, three, is_three);
}

// Lanes whose code point lies from lo to lo + span.
HK_SSE41 __m128i within(__m128i cp, uint16_t lo, uint16_t span) {
    const __m128i d = _mm_sub_epi16(cp, _mm_set1_epi16(static_cast<short>(lo)));
    return _mm_cmpeq_epi16(_mm_min_epu16(d, _mm_set1_epi16(static_cast<short>(span))), d);
}

HK_SSE41 decoded_block decode_block(const unsigned char* in, const plain_block_limits& limits) {
    decoded_block d;
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 1));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2));
    d.bytes = v0;

    // Classes by signed comparison: ASCII is not negative, leads of two
    // bytes are C2-DF (-62 to -33), of three E0-EF (-32 to -17).
    const uint32_t ascii = ~static_cast<uint32_t>(_mm_movemask_epi8(v0)) & 0xFFFFu;
    const uint32_t from_c2 = greater(v0, -63) & ~ascii;
    const uint32_t from_e0 = greater(v0, -33) & ~ascii;
    const uint32_t from_f0 = greater(v0, -17) & ~ascii;
    // Continuation bytes of the 18 bytes read, at their positions.
    const uint32_t cont = continuations(v0) | ((continuations(v2) & 0xC000u) << 2);
    const uint32_t lead2 = from_c2 & ~from_e0 & (cont >> 1);
    uint32_t lead3 = from_e0 & ~from_f0 & (cont >> 1) & (cont >> 2);
    const uint32_t owned = ((lead2 | lead3) << 1) | (lead3 << 2);
    uint32_t stop = ~(ascii | lead2 | lead3 | owned) & 0xFFFFu;
    // Overlong three-byte forms: E0 followed by 80-9F.
    const uint32_t overlong =
        static_cast<uint32_t>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(v0, _mm_set1_epi8(static_cast<char>(0xE0))))) &
        less(v1, -96);
    stop |= lead3 & overlong;
    // Characters that would run past the block begin the next one.
    const uint32_t past = (lead2 & 0x8000u) | (lead3 & 0xC000u);
    if (limits.stop_at_nul)
        stop |= static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v0, _mm_setzero_si128())));

    const __m128i zero = _mm_setzero_si128();
    d.cp_low = code_points(_mm_cvtepu8_epi16(v0), _mm_cvtepu8_epi16(v1), _mm_cvtepu8_epi16(v2));
    d.cp_high = code_points(_mm_unpackhi_epi8(v0, zero), _mm_unpackhi_epi8(v1, zero),
                            _mm_unpackhi_epi8(v2, zero));
    // The composition letters: only two-byte leads can begin one below
    // U+0800, so blocks of three-byte characters skip the test.
    if (limits.compose_lo <= limits.compose_hi && limits.compose_lo <= 0xFFFFu &&
        (lead2 != 0 || limits.compose_hi >= 0x800)) {
        const auto lo = static_cast<uint16_t>(limits.compose_lo);
        const auto span = static_cast<uint16_t>(
            (limits.compose_hi < 0xFFFFu ? limits.compose_hi : 0xFFFFu) - limits.compose_lo);
        stop |= (lead2 | lead3) &
                words_set(within(d.cp_low, lo, span), within(d.cp_high, lo, span));
    }

    d.end = static_cast<unsigned>(__builtin_ctz(stop | past | 0x10000u));
    d.stopped = ((stop >> d.end) & 1u) != 0;
    const uint32_t before_end = (1u << d.end) - 1;
    d.leads = (lead2 | lead3) & before_end;
    d.thirds = (lead3 << 2) & before_end;
    return d;
}

// Copies n bytes (at most 16) of v to out, and nothing past them.
HK_SSE41 void store_exactly(unsigned char* out, __m128i v, size_t n) {
    alignas(16) unsigned char bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), v);
    auto copy_ends = [&](auto word) {
        std::memcpy(&word, bytes, sizeof word);
        std::memcpy(out, &word, sizeof word);
        std::memcpy(&word, bytes + n - sizeof word, sizeof word);
        std::memcpy(out + n - sizeof word, &word, sizeof word);
    };
    if (n >= 8) copy_ends(uint64_t{});
    else if (n >= 4) copy_ends(uint32_t{});
    else if (n >= 2) copy_ends(uint16_t{});
    else if (n == 1) out[0] = bytes[0];
}

// For each shift of 0 to 8 bytes, the shuffle that moves eight bytes up by
// it (0x80: a zero byte), to join the two packed halves of a block.
struct shift_table {
    uint8_t pick[9][16];
};

constexpr shift_table make_shift_table() {
    shift_table t{};
    for (int shift = 0; shift <= 8; ++shift)
        for (int i = 0; i < 16; ++i)
            t.pick[shift][i] = static_cast<uint8_t>(i >= shift && i < shift + 8 ? i - shift : 0x80);
    return t;
}

constexpr shift_table SHIFT = make_shift_table();
static_assert(SHIFT.pick[0][0] == 0 && SHIFT.pick[0][8] == 0x80);
static_assert(SHIFT.pick[3][2] == 0x80 && SHIFT.pick[3][3] == 0 && SHIFT.pick[3][10] == 7);

// Writes the block's bytes before `end` with the codes (16-bit lanes at
// the leads' positions) put in and the third bytes left out.
HK_SSE41 plain_block_done pack_block(const decoded_block& d, __m128i code_low, __m128i code_high,
                                     unsigned end, unsigned char* out) {
    const __m128i low_bytes = _mm_set1_epi16(0xFF);
    const __m128i high = _mm_packus_epi16(_mm_srli_epi16(code_low, 8), _mm_srli_epi16(code_high, 8));
    const __m128i low = _mm_packus_epi16(_mm_and_si128(code_low, low_bytes),
                                         _mm_and_si128(code_high, low_bytes));
    // Leads are the bytes from C0 up (signed: above -65), ASCII not negative.
    const __m128i is_ascii = _mm_cmpgt_epi8(d.bytes, _mm_set1_epi8(-1));
    const __m128i is_lead = _mm_andnot_si128(is_ascii, _mm_cmpgt_epi8(d.bytes, _mm_set1_epi8(-65)));
    const __m128i put = _mm_blendv_epi8(
        _mm_blendv_epi8(_mm_slli_si128(low, 1), high, is_lead), d.bytes, is_ascii);

    const uint32_t keep = ((1u << end) - 1) & ~d.thirds;
    const uint32_t keep_low = keep & 0xFFu;
    const uint32_t keep_high = (keep >> 8) & 0xFFu;
    const unsigned front_n = COMPRESS.count[keep_low];
    // The front's upper eight bytes stay zero for the back to go there.
    const __m128i front = _mm_shuffle_epi8(
        put, _mm_set_epi64x(static_cast<long long>(0x8080808080808080ull),
                            static_cast<long long>(COMPRESS.pick[keep_low])));
    const __m128i back = _mm_shuffle_epi8(
        put, _mm_cvtsi64_si128(
                 static_cast<long long>(COMPRESS.pick[keep_high] + 0x0808080808080808ull)));
    const __m128i joined = _mm_or_si128(
        front, _mm_shuffle_epi8(back, _mm_loadu_si128(
                                          reinterpret_cast<const __m128i*>(SHIFT.pick[front_n]))));
    const size_t n = front_n + COMPRESS.count[keep_high];
    store_exactly(out, joined, n);
    return {end, n};
}

// The step of a block whose characters all convert up to `end`.
HK_SSE41 block_step step_of(const decoded_block& d, plain_block_done done) {
    const size_t thirds = COMPRESS.count[d.thirds & 0xFFu] + COMPRESS.count[(d.thirds >> 8) & 0xFFu];
    return {done, {d.end, d.end - thirds}, d.stopped};
}

constexpr block_step ASCII_BLOCK = {{PLAIN_BLOCK_ROOM, PLAIN_BLOCK_ROOM},
                                    {PLAIN_BLOCK_ROOM, PLAIN_BLOCK_ROOM}, false};

// A block of ASCII alone (no NUL, in string mode) is its own output.
HK_SSE41 bool copy_if_ascii(const unsigned char* in, unsigned char* out,
                            const plain_block_limits& limits) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    if (_mm_movemask_epi8(v) != 0) return false;
    if (limits.stop_at_nul && _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0)
        return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    return true;
}

// The codes of the eight code points of cp, looked up lane by lane.
template <int... lane>
HK_SSE41 __m128i look_up_lanes(__m128i cp, std::integer_sequence<int, lane...>) {
    __m128i code = _mm_setzero_si128();
    ((code = _mm_insert_epi16(
          code, fast_ucs4_to_big5(static_cast<uint16_t>(_mm_extract_epi16(cp, lane))), lane)),
     ...);
    return code;
}

// One block. Every position is looked up, lead or not (the code points stay
// below 0x10000, inside the table), so that no branch depends on the text.
HK_SSE41 block_step convert_block(const unsigned char* in, unsigned char* out,
                                  const plain_block_limits& limits) {
    if (copy_if_ascii(in, out, limits)) return ASCII_BLOCK;
    const decoded_block d = decode_block(in, limits);
    const __m128i code_low = look_up_lanes(d.cp_low, std::make_integer_sequence<int, 8>{});
    const __m128i code_high = look_up_lanes(d.cp_high, std::make_integer_sequence<int, 8>{});
    const uint32_t no_code =
        d.leads & words_set(_mm_cmpeq_epi16(code_low, _mm_setzero_si128()),
                            _mm_cmpeq_epi16(code_high, _mm_setzero_si128()));
    const unsigned end = no_code != 0 ? static_cast<unsigned>(__builtin_ctz(no_code)) : d.end;
    return step_of(d, pack_block(d, code_low, code_high, end, out));
}

// Block after block while the input and room for a whole block last and
// each block converts all it can take, up to a character that the next
// block could not take either. (A macro: the loop is compiled once
// for each instruction set, into the function of that target.)
#define HK_PLAIN_BLOCKS_BODY                                                   \
    plain_block_done total{0, 0};                                              \
    while (left - total.consumed >= PLAIN_BLOCK_READ &&                        \
           room - total.written >= PLAIN_BLOCK_ROOM) {                         \
        const block_step step =                                                \
            convert_block(in + total.consumed, out + total.written, limits);   \
        if (step.done.consumed != step.whole.consumed || step.whole.consumed == 0) { \
            total.consumed += step.done.consumed;                              \
            total.written += step.done.written;                                \
            break;                                                             \
        }                                                                      \
        total.consumed += step.whole.consumed;                                 \
        total.written += step.whole.written;                                   \
        if (step.stopped) break;                                               \
    }                                                                          \
    return total

__attribute__((target("sse4.1"))) plain_block_done convert_plain_blocks_sse41(
    const unsigned char* in, size_t left, unsigned char* out, size_t room,
    const plain_block_limits& limits) {
    HK_PLAIN_BLOCKS_BODY;
}

__attribute__((target("avx2"))) plain_block_done convert_plain_blocks_avx2_kernel(
    const unsigned char* in, size_t left, unsigned char* out, size_t room,
    const plain_block_limits& limits) {
    HK_PLAIN_BLOCKS_BODY;
}

}  // namespace

plain_block_done convert_plain_blocks_avx2(const unsigned char* in, size_t left,
                                           unsigned char* out, size_t room,
                                           const plain_block_limits& limits) {
    return convert_plain_blocks_avx2_kernel(in, left, out, room, limits);
}

extern const vector_ops sse41_vector_ops = {
    .path = vector_path::sse41,
    .name = "sse4.1",
    .search_window = PORTABLE_SEARCH_WINDOW,
    .find_rows = find_rows_portable,
    .ucs4_to_big5_codes = ucs4_to_big5_codes_portable,
    .convert_plain_blocks = convert_plain_blocks_sse41,
    .block_input_min = PLAIN_BLOCK_READ,
    .block_room_min = PLAIN_BLOCK_ROOM,
    .convert_big5_utf8_run = convert_big5hk2008_utf8_run,
};

}  // namespace hkconv

#endif
