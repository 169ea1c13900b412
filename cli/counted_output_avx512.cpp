// The counting of output with AVX-512: a block's ASCII bytes, first bytes
// of other characters and first bytes of marks are byte compares, counted
// by popcnt.
#if defined(__x86_64__)

#include "simd/avx512.h"

#include <algorithm>

#include "cli/counted_output.h"

namespace hkcli {

namespace {

#define HK_COUNT_AVX512 __attribute__((target(HK_AVX512_TARGET)))

struct block_bytes {
    std::uint64_t ascii, leads, marks;
};

[[gnu::always_inline]] HK_COUNT_AVX512 inline block_bytes classes_of(__m512i v) {
    const __m512i mark_low_bit_off = _mm512_set1_epi8(static_cast<char>(0xFE));
    return {~static_cast<std::uint64_t>(_mm512_movepi8_mask(v)),
            _mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(static_cast<char>(0xC0))),
            _mm512_cmpeq_epi8_mask(_mm512_and_si512(v, mark_low_bit_off),
                                   _mm512_set1_epi8(static_cast<char>(0xCC)))};
}

[[gnu::always_inline]] HK_COUNT_AVX512 inline std::size_t output_of(const block_bytes& c,
                                                                   std::uint64_t taken) {
    return static_cast<std::size_t>(_mm_popcnt_u64(c.ascii & taken) + 2 * _mm_popcnt_u64(c.leads & taken));
}

// Whole blocks while they fit; then, in the block where they stop (which
// does not fit whole), the most bytes that fit, found by halving: what they
// come out as grows with them.
HK_COUNT_AVX512 counted_span pass_avx512(const unsigned char* in, std::size_t n, std::size_t room) {
    counted_span s;
    while (n - s.read >= COUNTED_BLOCK) {
        const block_bytes c = classes_of(_mm512_loadu_si512(in + s.read));
        const std::size_t out = output_of(c, ~std::uint64_t{0});
        if (c.marks != 0 || out > room - s.written) break;
        s.read += COUNTED_BLOCK;
        s.written += out;
    }
    const std::size_t left = std::min(n - s.read, COUNTED_BLOCK);
    if (left == 0) return s;
    const block_bytes c = classes_of(_mm512_maskz_loadu_epi8(hkconv::below(left), in + s.read));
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
