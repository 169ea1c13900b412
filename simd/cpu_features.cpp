// Reading the processor's features. Every call asks the processor again:
// the dispatcher calls this once per process and per job, so there is
// nothing to keep, and nothing here needs the C++ runtime.
#include "simd/cpu_features.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace hksimd {

namespace {

#if defined(__x86_64__)
// XCR0 bits: XMM and YMM state (1-2); AVX-512's mask registers and both
// halves of the ZMM registers (5-7).
constexpr unsigned XCR0_YMM = 0x06u;
constexpr unsigned XCR0_ZMM = 0xE6u;

struct features {
    bool avx2 = false;
    bool avx512 = false;
};

unsigned saved_register_state(unsigned leaf1_ecx) {
    if ((leaf1_ecx & bit_OSXSAVE) == 0 || (leaf1_ecx & bit_AVX) == 0) return 0;
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return lo;
}

features read_features() {
    features f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
    const bool popcnt = (c & bit_POPCNT) != 0;
    const unsigned saved = saved_register_state(c);
    if (!popcnt || (saved & XCR0_YMM) != XCR0_YMM || __get_cpuid_max(0, nullptr) < 7) return f;
    __cpuid_count(7, 0, a, b, c, d);
    const unsigned avx2_b = bit_AVX2 | bit_BMI | bit_BMI2;
    f.avx2 = (b & avx2_b) == avx2_b;
    const unsigned avx512_b = avx2_b | bit_AVX512F | bit_AVX512BW | bit_AVX512VL | bit_AVX512CD;
    const unsigned avx512_c = bit_AVX512VBMI | bit_AVX512VBMI2;
    f.avx512 = (saved & XCR0_ZMM) == XCR0_ZMM && (b & avx512_b) == avx512_b &&
               (c & avx512_c) == avx512_c;
    return f;
}
#endif

}  // namespace

bool processor_runs(isa set) {
    switch (set) {
        case isa::portable: return true;
#if defined(__x86_64__)
        case isa::avx2: return read_features().avx2;
        case isa::avx512: return read_features().avx512;
#else
        case isa::avx2:
        case isa::avx512: return false;
#endif
    }
    return false;
}

isa best_of(std::span<const isa> sets_best_first) {
    for (const isa set : sets_best_first)
        if (processor_runs(set)) return set;
    return sets_best_first.back();
}

}  // namespace hksimd
