// The counting of output with AVX-512: a block's ASCII bytes, first bytes
// of other characters and first bytes of marks are byte compares, counted
// by popcnt.
#if defined(__x86_64__)

#include "simd/avx512.h"

#include <algorithm>
#include <cstdint>

#include "cli/counted_output.h"

namespace hkcli {

namespace {

#define HK_COUNT_AVX512 __attribute__((target(HK_AVX512_TARGET)))

struct block_bytes {
    std::uint64_t ascii, leads, marks;
};

// What each byte of the block at p is, of which left bytes are the block's
// and avail are there in all; the first byte of the mark of a known pair,
// here or begun at the end of the block before (joined_before), is neither
// a lead nor a mark, and where a pair begun in this block joins a mark in
// the next is set in joined_after.
[[gnu::always_inline]] HK_COUNT_AVX512 inline block_bytes classes_of(const unsigned char* p,
                                                                    std::size_t left, std::size_t avail,
                                                                    const joined_pairs& pairs,
                                                                    std::uint64_t joined_before,
                                                                    std::uint64_t& joined_after) {
    const __m512i v = _mm512_maskz_loadu_epi8(hkconv::below(left), p);
    const __m512i mark_low_bit_off = _mm512_set1_epi8(static_cast<char>(0xFE));
    block_bytes c{~static_cast<std::uint64_t>(_mm512_movepi8_mask(v)),
                  _mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(static_cast<char>(0xC0))),
                  _mm512_cmpeq_epi8_mask(_mm512_and_si512(v, mark_low_bit_off),
                                         _mm512_set1_epi8(static_cast<char>(0xCC)))};
    std::uint64_t pair_starts = 0;
    if (pairs.count > 0) {
        __m512i next[3];
        for (std::size_t k = 0; k < 3; ++k)
            next[k] = _mm512_maskz_loadu_epi8(hkconv::below(avail > k + 1 ? avail - k - 1 : 0), p + k + 1);
        for (std::size_t e = 0; e < pairs.count; ++e) {
            const auto& b = pairs.bytes[e];
            pair_starts |= _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(static_cast<char>(b[0]))) &
                           _mm512_cmpeq_epi8_mask(next[0], _mm512_set1_epi8(static_cast<char>(b[1]))) &
                           _mm512_cmpeq_epi8_mask(next[1], _mm512_set1_epi8(static_cast<char>(b[2]))) &
                           _mm512_cmpeq_epi8_mask(next[2], _mm512_set1_epi8(static_cast<char>(b[3])));
        }
        // Only whole pairs: all four bytes are there.
        pair_starts &= hkconv::below(avail >= 3 ? avail - 3 : 0);
    }
    const std::uint64_t joined = (pair_starts << 2) | joined_before;
    joined_after = pair_starts >> 62;
    c.leads &= ~joined;
    c.marks &= ~joined;
    return c;
}

[[gnu::always_inline]] HK_COUNT_AVX512 inline std::size_t output_of(const block_bytes& c,
                                                                   std::uint64_t taken) {
    return static_cast<std::size_t>(_mm_popcnt_u64(c.ascii & taken) + 2 * _mm_popcnt_u64(c.leads & taken));
}

// Whole blocks while they fit; then, in the block where they stop (which
// does not fit whole), the most bytes that fit, found by halving: what they
// come out as grows with them. A pair's mark begun in a block's last bytes
// is known as joined in the next.
HK_COUNT_AVX512 counted_span pass_avx512(const unsigned char* in, std::size_t n, std::size_t room,
                                         const joined_pairs& pairs) {
    counted_span s;
    std::uint64_t joined_before = 0, joined_after = 0;
    block_bytes c{};
    std::size_t left = 0;
    while (true) {
        left = std::min(n - s.read, COUNTED_BLOCK);
        if (left == 0) return s;
        c = classes_of(in + s.read, left, n - s.read, pairs, joined_before, joined_after);
        if (left < COUNTED_BLOCK) break;
        const std::size_t out = output_of(c, ~std::uint64_t{0});
        if (c.marks != 0 || out > room - s.written) break;
        s.read += COUNTED_BLOCK;
        s.written += out;
        joined_before = joined_after;
    }
    const std::size_t before_mark = c.marks != 0 ? static_cast<std::size_t>(_tzcnt_u64(c.marks)) : 64;
    std::size_t most = 0;  // of the bytes that fit
    for (std::size_t step = COUNTED_BLOCK / 2; step > 0; step /= 2) {
        const std::size_t k = most + step;
        if (k <= left && k <= before_mark && output_of(c, hkconv::below(k)) <= room - s.written) most = k;
    }
    s.written += output_of(c, hkconv::below(most));
    s.read += most;
    return s;
}

}  // namespace

const counted_output_ops avx512_counted_output = {
    .path = hksimd::isa::avx512,
    .pass = pass_avx512,
};

}  // namespace hkcli

#endif
