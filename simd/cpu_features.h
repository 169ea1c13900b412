// The instruction sets that vector code is written for, and whether this
// processor runs them. The one place that reads the processor: CPUID for
// the instructions, XCR0 for the register state the system saves on a
// thread switch (without it the wide registers are not usable, whatever
// CPUID says).
#pragma once

#include <span>
#include <string_view>

namespace hksimd {

// Each level implies the one before on every processor made so far.
enum class isa {
    portable,  // plain C++, the reference every other path must agree with
    avx2,      // AVX2 with BMI1, BMI2 and POPCNT
    avx512,    // AVX-512 F, BW, VL, CD, VBMI and VBMI2, with BMI1, BMI2 and POPCNT
};
inline constexpr isa ALL_ISAS[] = {isa::portable, isa::avx2, isa::avx512};

// The name a path is known by: in --version, the tests, the benchmarks.
constexpr std::string_view isa_name(isa set) {
    switch (set) {
        case isa::portable: return "portable";
        case isa::avx2: return "avx2";
        case isa::avx512: return "avx512";
    }
    return "portable";
}

// Whether this processor and its system run code of that set.
bool processor_runs(isa set);

// The first of the sets, best first, that this processor runs: the rule
// by which every dispatcher chooses. The last set is taken when it runs
// none of them.
isa best_of(std::span<const isa> sets_best_first);

}  // namespace hksimd
