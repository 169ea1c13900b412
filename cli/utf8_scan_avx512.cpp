// The scan with AVX-512: a block's classes are eight byte compares, and
// its whole sequences are packed down by one byte compress in a register
// and one store (a compress straight to memory is slow on some
// processors). The store writes a whole vector at the packed text's end,
// which never passes the block just read.
#if defined(__x86_64__)

#include "simd/avx512.h"

#include "cli/utf8_scan.h"

// Functions of their own (the table points at one), not inlined helpers.
#define HK_SCAN_AVX512 __attribute__((target(HK_AVX512_TARGET)))

namespace hkcli {

namespace utf8_scan_detail {
namespace {

[[gnu::always_inline]] HK_SCAN_AVX512 inline std::uint64_t at_least(__m512i v, unsigned char bound) {
    return _mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(static_cast<char>(bound)));
}

// The second bytes of the marks that a letter takes in.
[[gnu::always_inline]] HK_SCAN_AVX512 inline std::uint64_t marks(__m512i x) {
    return _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(static_cast<char>(0x84))) |
           _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(static_cast<char>(0x8C)));
}

// The leads of overlong forms (E0, F0, F8, FC with a second byte below the
// lowest that the rules allow after each).
[[gnu::always_inline]] HK_SCAN_AVX512 inline std::uint64_t overlong_leads(__m512i v, __m512i next) {
    std::uint64_t leads = 0;
    for (const unsigned char lead : {0xE0, 0xF0, 0xF8, 0xFC}) {
        const std::uint64_t at = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(static_cast<char>(lead)));
        const std::uint64_t low = _mm512_cmplt_epu8_mask(
            next, _mm512_set1_epi8(static_cast<char>(utf8_bytes::lowest_second_byte(lead))));
        leads |= at & low;
    }
    return leads;
}

// Inlined into the scan: out of line, the masks would go through memory.
[[gnu::always_inline]] HK_SCAN_AVX512 inline byte_classes classes_of(__m512i v, __m512i ahead) {
    const std::uint64_t high = at_least(v, 0x80), c0 = at_least(v, 0xC0), never = at_least(v, 0xFE);
    byte_classes c{};
    c.ascii = ~high;
    c.continuation = high & ~c0;
    c.lead[0] = at_least(v, 0xC2) & ~never;
    c.lead[1] = at_least(v, 0xE0) & ~never;
    c.lead[2] = at_least(v, 0xF0) & ~never;
    c.lead[3] = at_least(v, 0xF8) & ~never;
    c.lead[4] = at_least(v, 0xFC) & ~never;
    const __m512i top_two = _mm512_set1_epi8(static_cast<char>(0xC0));
    c.continuation_ahead = _mm512_cmpeq_epi8_mask(_mm512_and_si512(ahead, top_two),
                                                  _mm512_set1_epi8(static_cast<char>(0x80))) &
                           0xFFu;
    const std::uint64_t ahead_second = marks(ahead) & 0xFFu;
    const std::uint64_t mark_second = (marks(v) >> 1) | (ahead_second << 63);
    const __m512i cc = _mm512_set1_epi8(static_cast<char>(0xCC));
    c.joining_mark = _mm512_cmpeq_epi8_mask(v, cc) & mark_second;
    c.joining_mark_ahead = _mm512_cmpeq_epi8_mask(ahead, cc) & (ahead_second >> 1) & 0x7Fu;
    // Each byte's next byte, the last one's from ahead.
    const __m512i next_index = _mm512_add_epi8(hkconv::byte_places(), hkconv::bytes_of(1));
    const __m512i next = _mm512_permutex2var_epi8(v, next_index, ahead);
    c.overlong = overlong_leads(v, next);
    return c;
}

HK_SCAN_AVX512 byte_classes classes_avx512(const unsigned char* p) {
    return classes_of(_mm512_loadu_si512(p), _mm512_maskz_loadu_epi8(0xFFu, p + UTF8_SCAN_BLOCK));
}

HK_SCAN_AVX512 utf8_scanned compact_blocks_avx512(unsigned char* buf, std::size_t from, std::size_t to,
                                             std::size_t end, std::uint64_t at,
                                             const utf8_scan_rules& rules, invalid_parts& parts) {
    std::size_t i = from, o = to;
    carry in;
    const __m512i question_mark = _mm512_set1_epi8('?');
    while (end - i >= UTF8_SCAN_BLOCK + UTF8_SCAN_AHEAD) {
        const __m512i v = _mm512_loadu_si512(buf + i);
        const __m512i ahead = _mm512_maskz_loadu_epi8(0xFFu, buf + i + UTF8_SCAN_BLOCK);
        const byte_classes c = classes_of(v, ahead);
        const block_layout l = layout_of(c, in);
        const std::optional<std::uint64_t> out = take_block(c, l, in, buf + i, at + (o - to), rules, parts);
        if (!out) break;
        const std::uint64_t out_mask = *out;
        if (o != i || l.kept != ~std::uint64_t{0}) {
            const __m512i text = rules.question_marks ? _mm512_mask_mov_epi8(v, l.starts, question_mark) : v;
            _mm512_storeu_si512(buf + o, _mm512_maskz_compress_epi8(out_mask, text));
        }
        o += static_cast<std::size_t>(std::popcount(out_mask));
        i += UTF8_SCAN_BLOCK;
        in = l.out;
    }
    finish_carry(buf, i, o, in);
    return {i, o};
}

}  // namespace
}  // namespace utf8_scan_detail

const utf8_scan_ops avx512_utf8_scan = {
    .path = hksimd::isa::avx512,
    .compact_blocks = utf8_scan_detail::compact_blocks_avx512,
    .classes = utf8_scan_detail::classes_avx512,
};

}  // namespace hkcli

#endif
