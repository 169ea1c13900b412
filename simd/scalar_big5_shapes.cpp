// The portable table of the Big5 shapes job: the bytes walked one code at a
// time, as the byte rules read them; and the job's candidates.
#include <bit>

#include "encodings/BIG5-HKSCS2008_bytes.h"
#include "simd/big5_shapes.h"

namespace hksimd {

namespace {

big5_block_shapes shapes_portable(const unsigned char* p) {
    big5_block_shapes s;
    for (std::size_t j = 0; j < SHAPE_BLOCK;) {
        const std::uint64_t bit = std::uint64_t{1} << j;
        if (p[j] < 0x80) {
            ++j;
        } else if (big5_bytes::is_lead(p[j]) && big5_bytes::is_trail(p[j + 1])) {
            s.codes |= bit;
            j += 2;
        } else {
            s.lone_bytes |= bit;
            ++j;
        }
    }
    return s;
}

std::size_t keep_portable(unsigned char* dst, const unsigned char* src, std::uint64_t keep) {
    std::size_t n = 0;
    for (; keep != 0; keep &= keep - 1) dst[n++] = src[std::countr_zero(keep)];
    return n;
}

}  // namespace

std::size_t count_characters_portable(const unsigned char* p, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++count)
        i += big5_bytes::is_lead(p[i]) && i + 1 < n && big5_bytes::is_trail(p[i + 1]) ? 2 : 1;
    return count;
}

extern const big5_shape_ops portable_big5_shape_ops = {
    .path = isa::portable,
    .shapes = shapes_portable,
    .keep = keep_portable,
    .count_characters = count_characters_portable,
};

namespace {
constexpr const big5_shape_ops* big5_shape_candidates[] = {
#if defined(__x86_64__)
    &avx512_big5_shape_ops,
#endif
    &portable_big5_shape_ops,
};
}  // namespace

constinit dispatcher<big5_shape_ops> big5_shape_paths{big5_shape_candidates};

}  // namespace hksimd
