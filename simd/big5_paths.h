// The instruction sets of the Big5 job's tables in this build, best first,
// apart from the tables themselves: the command, which loads the module and
// links none of its code, names the path the module runs by the same rule
// (hksimd::best_of) over the same sets.
#pragma once

#include "simd/cpu_features.h"

namespace hkconv {

// The direct-lookup build has no search in its plain runs, so AVX2, which
// brings only the search, has no table there: without AVX-512 it keeps the
// portable runs.
inline constexpr hksimd::isa BIG5_ISAS[] = {
#if defined(__x86_64__)
    hksimd::isa::avx512,
#if !HKCONV_FAST_LOOKUP
    hksimd::isa::avx2,
#endif
#endif
    hksimd::isa::portable,
};

}  // namespace hkconv
