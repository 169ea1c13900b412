// Searches of the BIG5-HKSCS mapping tables, arrays of code_pair ascending
// by key: binsearch, whose choice among equal keys the tables' order relies
// on; find_row, the same answer found without waiting on branches; and
// searches of several keys side by side, for the plain runs.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "encodings/encoding_common.h"

namespace hkconv {

// Index of a row whose key equals key, or -1. Among equal keys, the first
// row probed wins; the unicode table's order of equal rows relies on it.
int binsearch(uint32_t key, const code_pair* table, int rows);
// The same row as binsearch for every key, found without waiting on branches.
int find_row(uint32_t key, const code_pair* table, int rows);

// `lifted` when the probed key is at or below the key searched, else `at`:
// a select, never a branch, since the comparison goes either way with even
// odds and a branch would mispredict half the time. Compilers turn the plain
// expression back into a branch when they inline it into a loop, so on
// x86-64 the conditional move is written out.
inline const code_pair* lift_if_at_or_below(uint32_t probed, uint32_t key, const code_pair* at,
                                            const code_pair* lifted) {
#if defined(__x86_64__)
    __asm__("cmpl %[key], %[probed]\n\tcmovbe %[lifted], %[at]"
            : [at] "+r"(at)
            : [probed] "r"(probed), [key] "r"(key), [lifted] "r"(lifted)
            : "cc");
    return at;
#else
    return probed <= key ? lifted : at;
#endif
}

// find_row for N keys at once, for callers that know the row count when
// compiling, so that the probes unroll into a straight line: stores each
// key's row (or -1) in found. The searches advance side by side, one probe
// of each per step, so that their memory accesses overlap instead of each
// waiting for the one before.
template <size_t N>
inline void find_rows_inline(const uint32_t (&keys)[N], int (&found)[N], const code_pair* table,
                             int rows) {
    if (rows <= 0) {
        for (int& f : found) f = -1;
        return;
    }
    // Binary lifting: `end[i]` moves past the rows whose key is at or below
    // keys[i]. A first probe splits off the part above the largest power of
    // two, then one probe per smaller power (15 in all for 18,470 rows).
    const unsigned total = static_cast<unsigned>(rows);
    const unsigned top = std::bit_floor(total);
    const code_pair* end[N];
#pragma GCC unroll 16
    for (size_t i = 0; i < N; ++i)
        end[i] = lift_if_at_or_below(table[top - 1].key, keys[i], table, table + (total - top + 1));
#pragma GCC unroll 16
    for (unsigned step = top / 2; step > 0; step /= 2) {
#pragma GCC unroll 16
        for (size_t i = 0; i < N; ++i)
            end[i] = lift_if_at_or_below(end[i][step - 1].key, keys[i], end[i], end[i] + step);
    }
    for (size_t i = 0; i < N; ++i) {
        const int last = static_cast<int>(end[i] - table) - 1;
        if (last < 0 || table[last].key != keys[i]) {
            found[i] = -1;
            continue;
        }
        // Among rows with equal keys binsearch's first probe decides.
        found[i] = last > 0 && table[last - 1].key == keys[i] ? binsearch(keys[i], table, rows)
                                                               : last;
    }
}

inline int find_row_inline(uint32_t key, const code_pair* table, int rows) {
    const uint32_t keys[1] = {key};
    int found[1];
    find_rows_inline(keys, found, table, rows);
    return found[0];
}

// The values of the rows that the n keys (at most N) find, side by side,
// `none` for a key without one: how many of the leading keys find one.
template <size_t N>
inline size_t find_values_inline(uint32_t* values, const uint32_t* keys, size_t n,
                                 const code_pair* table, int rows, uint32_t none) {
    if (n == 0) return 0;
    uint32_t padded[N];
    for (size_t i = 0; i < N; ++i) padded[i] = keys[i < n ? i : 0];
    int found[N];
    find_rows_inline(padded, found, table, rows);
    size_t leading = n;
    for (size_t i = 0; i < n; ++i) {
        if (found[i] < 0 && leading == n) leading = i;
        values[i] = found[i] < 0 ? none : table[found[i]].value;
    }
    return leading;
}

}  // namespace hkconv
