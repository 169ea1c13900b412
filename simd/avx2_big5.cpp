// The Big5 job with AVX2: the table search, eight keys a vector. Every function here carries the avx2 target itself
// rather than the unit being built for AVX2, so that no inline function of
// a shared header is compiled here with instructions that a processor
// without AVX2 would then meet elsewhere.
#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/BIG5-HKSCS2008_search.h"
#include "simd/big5.h"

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

// The rows found for V vectors of keys, and which lanes found one.
template <int V>
struct side_by_side_rows {
    __m256i row[V];
    __m256i hit[V];
    uint32_t repeated;  // lanes whose row follows one with the same key
};

// The lifting search of find_rows_inline, eight keys a vector and V vectors
// side by side: each round gathers one probed key per lane, compares and
// moves the lanes whose probe is at or below their key. A lane that moves
// lands just past the row it probed, so the key of the last row at or below
// the key is known without another load. Lanes whose row follows one with
// the same key are marked: among equal rows binsearch's first probe
// decides, and the caller asks binsearch for them.
// All ones in the lanes of vector v that hold one of the n keys.
HK_AVX2 inline __m256i lanes_below(size_t n, int v) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n) - v * LANES), lane);
}

template <int V>
HK_AVX2 __attribute__((always_inline)) inline side_by_side_rows<V> search_side_by_side(
    const uint32_t* keys, size_t n, const code_pair* table, int rows) {
    const unsigned total = static_cast<unsigned>(rows);
    const unsigned top = 1u << (31 - __builtin_clz(total));

    __m256i key[V], end[V], last_key[V];
    const __m256i first_probe = _mm256_set1_epi32(static_cast<int>(table[top - 1].key));
    const __m256i lifted_end = _mm256_set1_epi32(static_cast<int>(total - top + 1));
    const __m256i lifted_last_key = _mm256_set1_epi32(static_cast<int>(table[total - top].key));
    for (int v = 0; v < V; ++v) {
        // Lanes past the n keys search for 0, which no caller reads.
        key[v] = _mm256_maskload_epi32(reinterpret_cast<const int*>(keys + v * LANES),
                                       lanes_below(n, v));
        const __m256i lift = at_or_below(first_probe, key[v]);
        end[v] = _mm256_and_si256(lift, lifted_end);
        // No row yet: a key that no key equals.
        const __m256i none = _mm256_xor_si256(key[v], _mm256_set1_epi32(-1));
        last_key[v] = _mm256_blendv_epi8(none, lifted_last_key, lift);
    }
#pragma GCC unroll 16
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

    side_by_side_rows<V> r;
    r.repeated = 0;
    const __m256i one = _mm256_set1_epi32(1);
    for (int v = 0; v < V; ++v) {
        r.row[v] = _mm256_sub_epi32(end[v], one);
        r.hit[v] = _mm256_cmpeq_epi32(last_key[v], key[v]);
        const __m256i has_before =
            _mm256_and_si256(r.hit[v], _mm256_cmpgt_epi32(r.row[v], _mm256_setzero_si256()));
        const __m256i before_key = _mm256_mask_i32gather_epi32(
            _mm256_setzero_si256(), reinterpret_cast<const int*>(table),
            _mm256_sub_epi32(r.row[v], _mm256_and_si256(has_before, one)), has_before,
            sizeof(code_pair));
        const __m256i same = _mm256_and_si256(has_before, _mm256_cmpeq_epi32(before_key, key[v]));
        r.repeated |= static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(same)))
                      << (v * LANES);
    }
    return r;
}

template <int V>
HK_AVX2 void find_rows_side_by_side(int* found, const uint32_t* keys, size_t n,
                                    const code_pair* table, int rows) {
    const side_by_side_rows<V> r = search_side_by_side<V>(keys, n, table, rows);
    for (int v = 0; v < V; ++v)
        _mm256_maskstore_epi32(found + v * LANES, lanes_below(n, v),
                               _mm256_blendv_epi8(_mm256_set1_epi32(-1), r.row[v], r.hit[v]));
    for (uint32_t repeated = r.repeated & ((1ull << n) - 1); repeated != 0;
         repeated &= repeated - 1) {
        const int i = __builtin_ctz(repeated);
        found[i] = binsearch(keys[i], table, rows);
    }
}

}  // namespace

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

namespace {

// The Big5 codes of the values that have a row in unicode_big5hk2008_tab,
// 0 for the others: the search above with the table's size known when
// compiling, so that its rounds unroll, and the rows' values gathered too.
template <int V>
HK_AVX2 size_t big5_codes_side_by_side(uint32_t* codes, const uint32_t* ucs4, size_t n) {
    const side_by_side_rows<V> r =
        search_side_by_side<V>(ucs4, n, unicode_big5hk2008_tab, UNICODE_BIG5HK2008_ROWS);
    uint32_t hits = 0;
    for (int v = 0; v < V; ++v) {
        const __m256i found = _mm256_mask_i32gather_epi32(
            _mm256_setzero_si256(), reinterpret_cast<const int*>(&unicode_big5hk2008_tab[0].value),
            r.row[v], r.hit[v], sizeof(code_pair));
        _mm256_maskstore_epi32(reinterpret_cast<int*>(codes + v * LANES), lanes_below(n, v),
                               _mm256_and_si256(found, _mm256_set1_epi32(0xFFFF)));
        hits |= static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(r.hit[v])))
                << (v * LANES);
    }
    const size_t mapped = std::min(n, static_cast<size_t>(__builtin_ctzll(~uint64_t{hits})));
    for (uint32_t repeated = r.repeated & ((1ull << n) - 1); repeated != 0;
         repeated &= repeated - 1) {
        const int i = __builtin_ctz(repeated);
        const int row = binsearch(ucs4[i], unicode_big5hk2008_tab, UNICODE_BIG5HK2008_ROWS);
        codes[i] = unicode_big5hk2008_tab[row].value & 0xFFFFu;
    }
    return mapped;
}

}  // namespace

HK_AVX2 size_t ucs4_to_big5_codes_avx2(uint32_t* codes, const uint32_t* ucs4, size_t n) {
    HK_ASSERT(n <= SEARCH_WINDOW_MAX);
    if (n == 0) return 0;
    switch ((n + LANES - 1) / LANES) {
    case 1: return big5_codes_side_by_side<1>(codes, ucs4, n);
    case 2: return big5_codes_side_by_side<2>(codes, ucs4, n);
    case 3: return big5_codes_side_by_side<3>(codes, ucs4, n);
    default: return big5_codes_side_by_side<4>(codes, ucs4, n);
    }
}

extern const big5_ops avx2_big5_ops = {
    .path = hksimd::isa::avx2,
    .search_window = SEARCH_WINDOW_MAX,
    .find_rows = find_rows_avx2,
    .ucs4_to_big5_codes = ucs4_to_big5_codes_avx2,
    .convert_plain_blocks = nullptr,
    .convert_ucs4_blocks = nullptr,
    .convert_big5_utf8_run = convert_big5hk2008_utf8_run,
};

}  // namespace hkconv

#endif
