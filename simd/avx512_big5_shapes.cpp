// The AVX-512 table of the Big5 shapes job. Lead and trail bytes are found
// by compares; which leads begin a code follows from the runs of bytes that
// could: in a run of leads each followed by a trail byte, the first begins
// a code, the one after it is that code's trail, the next begins a code
// again, so the codes begin at the run's first byte and every second byte
// after it. Additions find the runs that begin at even and at odd places,
// as a carry runs through a run and stops after it; the result has no
// branch per byte.
#include "simd/avx512.h"

#if defined(__x86_64__)

#include "encodings/BIG5-HKSCS2008_bytes.h"
#include "simd/big5_shapes.h"

namespace hksimd {

namespace {

using namespace big5_bytes;

HK_AVX512 __mmask64 in_range(__m512i v, unsigned first, unsigned last) {
    // Unsigned: v - first at most last - first.
    const __m512i shifted = _mm512_sub_epi8(v, _mm512_set1_epi8(static_cast<char>(first)));
    return _mm512_cmple_epu8_mask(shifted, _mm512_set1_epi8(static_cast<char>(last - first)));
}

constexpr std::uint64_t EVEN_PLACES = 0x5555555555555555u;

// Of the runs of set bits in m, the bits at an even distance from their
// run's first bit.
HK_AVX512 std::uint64_t every_second_of_runs(std::uint64_t m) {
    const std::uint64_t firsts = m & ~(m << 1);
    // Adding a run's first bit clears the run (its carry stops after it).
    const std::uint64_t from_even = m & ~(m + (firsts & EVEN_PLACES));
    const std::uint64_t from_odd = m & ~(m + (firsts & ~EVEN_PLACES));
    return (from_even & EVEN_PLACES) | (from_odd & ~EVEN_PLACES);
}

__attribute__((target(HK_AVX512_TARGET))) big5_block_shapes shapes_avx512(const unsigned char* p) {
    const __m512i bytes = _mm512_loadu_si512(p);
    const __m512i next = _mm512_loadu_si512(p + 1);
    const __mmask64 lead = in_range(bytes, FIRST_LEAD, LAST_LEAD);
    const __mmask64 trail_next = in_range(next, FIRST_LOW_TRAIL, LAST_LOW_TRAIL) |
                                 in_range(next, FIRST_HIGH_TRAIL, LAST_HIGH_TRAIL);
    const std::uint64_t may_begin = lead & trail_next;
    big5_block_shapes s;
    s.codes = every_second_of_runs(may_begin);
    const std::uint64_t trails = s.codes << 1;
    s.lone_bytes = _mm512_movepi8_mask(bytes) & ~trails & ~s.codes;
    return s;
}

__attribute__((target(HK_AVX512_TARGET))) std::size_t keep_avx512(unsigned char* dst,
                                                                  const unsigned char* src,
                                                                  std::uint64_t keep) {
    const __m512i kept = _mm512_maskz_compress_epi8(keep, _mm512_loadu_si512(src));
    const auto n = static_cast<std::size_t>(_mm_popcnt_u64(keep));
    // A masked store: the bytes after the kept ones may not be read yet.
    _mm512_mask_storeu_epi8(dst, _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(n)), kept);
    return n;
}

// A block whose last byte begins a code ends before it, so that the next
// one begins with a character.
__attribute__((target(HK_AVX512_TARGET))) std::size_t count_characters_avx512(const unsigned char* p,
                                                                              std::size_t n) {
    std::size_t count = 0, i = 0;
    while (n - i > SHAPE_BLOCK) {
        const std::uint64_t codes = shapes_avx512(p + i).codes;
        const std::uint64_t last = std::uint64_t{1} << 63;
        const std::size_t length = codes & last ? SHAPE_BLOCK - 1 : SHAPE_BLOCK;
        count += length - static_cast<std::size_t>(_mm_popcnt_u64(codes & ~last));
        i += length;
    }
    return count + count_characters_portable(p + i, n - i);
}

}  // namespace

extern const big5_shape_ops avx512_big5_shape_ops = {
    .path = isa::avx512,
    .shapes = shapes_avx512,
    .keep = keep_avx512,
    .count_characters = count_characters_avx512,
};

}  // namespace hksimd

#endif
