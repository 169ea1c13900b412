// AVX2 operations. Every function here carries the avx2 target itself
// rather than the unit being built for AVX2, so that no inline function of
// a shared header is compiled here with instructions that a processor
// without AVX2 would then meet elsewhere.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/vector_paths.h"

#define HK_AVX2 __attribute__((target("avx2")))

namespace hkconv {
namespace {

constexpr int LANES = 8;

// All ones in the lanes where probed <= key, as unsigned numbers.
HK_AVX2 inline __m256i at_or_below(__m256i probed, __m256i key) {
    return _mm256_cmpeq_epi32(_mm256_max_epu32(probed, key), key);
}

HK_AVX2 inline __m256i gather_keys(const code_pair* table, __m256i rows) {
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), rows, sizeof(code_pair));
}

// The lifting search of find_rows_inline, eight keys a vector and V vectors
// side by side: each round gathers one probed key per lane, compares and
// moves the lanes whose probe is at or below their key. A lane that moves
// lands just past the row it probed, so the key of the last row at or below
// the key is known without another load. Keys found on a row whose
// predecessor holds the same key take binsearch's answer instead: among
// equal rows its first probe decides.
template <int V>
HK_AVX2 void find_rows_side_by_side(int* found, const uint32_t* keys, size_t n,
                                    const code_pair* table, int rows) {
    uint32_t padded[V * LANES];
    for (size_t i = 0; i < V * LANES; ++i) padded[i] = keys[i < n ? i : 0];
    const unsigned total = static_cast<unsigned>(rows);
    const unsigned top = 1u << (31 - __builtin_clz(total));

    __m256i key[V], end[V], last_key[V];
    const __m256i first_probe = _mm256_set1_epi32(static_cast<int>(table[top - 1].key));
    const __m256i lifted_end = _mm256_set1_epi32(static_cast<int>(total - top + 1));
    const __m256i lifted_last_key = _mm256_set1_epi32(static_cast<int>(table[total - top].key));
    for (int v = 0; v < V; ++v) {
        key[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(padded + v * LANES));
        const __m256i lift = at_or_below(first_probe, key[v]);
        end[v] = _mm256_and_si256(lift, lifted_end);
        // No row yet: a key that no key equals.
        const __m256i none = _mm256_xor_si256(key[v], _mm256_set1_epi32(-1));
        last_key[v] = _mm256_blendv_epi8(none, lifted_last_key, lift);
    }
    for (unsigned step = top / 2; step > 0; step /= 2) {
        const __m256i stride = _mm256_set1_epi32(static_cast<int>(step));
        const __m256i before = _mm256_set1_epi32(static_cast<int>(step - 1));
        for (int v = 0; v < V; ++v) {
            const __m256i probed = gather_keys(table, _mm256_add_epi32(end[v], before));
            const __m256i lift = at_or_below(probed, key[v]);
            end[v] = _mm256_add_epi32(end[v], _mm256_and_si256(lift, stride));
            last_key[v] = _mm256_blendv_epi8(last_key[v], probed, lift);
        }
    }

    alignas(32) int out[V * LANES];
    unsigned repeated = 0;
    const __m256i one = _mm256_set1_epi32(1);
    for (int v = 0; v < V; ++v) {
        const __m256i row = _mm256_sub_epi32(end[v], one);
        const __m256i hit = _mm256_cmpeq_epi32(last_key[v], key[v]);
        const __m256i has_before = _mm256_and_si256(hit, _mm256_cmpgt_epi32(row, _mm256_setzero_si256()));
        const __m256i before_key = _mm256_mask_i32gather_epi32(
            _mm256_setzero_si256(), reinterpret_cast<const int*>(table),
            _mm256_sub_epi32(row, _mm256_and_si256(has_before, one)), has_before, sizeof(code_pair));
        const __m256i same = _mm256_and_si256(has_before, _mm256_cmpeq_epi32(before_key, key[v]));
        repeated |= static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(same))) << (v * LANES);
        _mm256_store_si256(reinterpret_cast<__m256i*>(out + v * LANES),
                           _mm256_blendv_epi8(_mm256_set1_epi32(-1), row, hit));
    }
    for (size_t i = 0; i < n; ++i)
        found[i] = (repeated >> i) & 1u ? binsearch(keys[i], table, rows) : out[i];
}

HK_AVX2 void find_rows_avx2(int* found, const uint32_t* keys, size_t n, const code_pair* table,
                            int rows) {
    if (rows <= 0) {
        for (size_t i = 0; i < n; ++i) found[i] = -1;
        return;
    }
    while (n > 0) {
        const size_t count = n < SEARCH_WINDOW_MAX ? n : SEARCH_WINDOW_MAX;
        switch ((count + LANES - 1) / LANES) {
        case 1: find_rows_side_by_side<1>(found, keys, count, table, rows); break;
        case 2: find_rows_side_by_side<2>(found, keys, count, table, rows); break;
        case 3: find_rows_side_by_side<3>(found, keys, count, table, rows); break;
        default: find_rows_side_by_side<4>(found, keys, count, table, rows); break;
        }
        found += count;
        keys += count;
        n -= count;
    }
}

}  // namespace

extern const vector_ops avx2_vector_ops = {
    .path = vector_path::avx2,
    .name = "avx2",
    .search_window = SEARCH_WINDOW_MAX,
    .find_rows = find_rows_avx2,
    .convert_plain_block = nullptr,
};

}  // namespace hkconv

#endif
