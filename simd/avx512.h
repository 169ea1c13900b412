// What the AVX-512 kernels of both directions share: the instruction sets
// they are compiled for (those the AVX-512 table is chosen by) and a few
// masks and constants. Included only by those kernels' units.
#pragma once

#if defined(__x86_64__)

// GCC 12's AVX-512 headers start many intrinsics from an undefined
// register, which its own uninitialised-use warning then reports.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#define HK_AVX512_TARGET \
    "avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,avx512cd,bmi,bmi2,popcnt"
#define HK_AVX512 __attribute__((target(HK_AVX512_TARGET), always_inline)) inline
// A kernel's part kept out of line: inlined, it would take registers from
// the loops beside it.
#define HK_AVX512_APART __attribute__((target(HK_AVX512_TARGET), noinline)) inline

namespace hkconv {

// Sixty-four bits set below n (n at most 64).
HK_AVX512 __mmask64 below(size_t n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

// In the long kernels GCC builds a constant vector anew from an immediate
// at each use (two instructions) rather than keep it; a constant hidden
// from it behind an empty asm is kept in a register, or read from the
// stack by the instruction that uses it.
HK_AVX512 __m512i held_constant(__m512i v) {
    __asm__("" : "+v"(v));
    return v;
}

HK_AVX512 __m512i bytes_of(char c) {
    const __m512i v = _mm512_set1_epi8(c);
    return __builtin_constant_p(c) ? held_constant(v) : v;
}
HK_AVX512 __m512i words_of(uint32_t w) {
    const __m512i v = _mm512_set1_epi32(static_cast<int>(w));
    return __builtin_constant_p(w) ? held_constant(v) : v;
}

// Each byte's own place, 0 to 63: compressed by a mask, the places of its bits.
HK_AVX512 __m512i byte_places() {
    return _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46,
                           45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28,
                           27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10,
                           9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

}  // namespace hkconv

#endif
