// The Big5 job's candidates, best first. The direct-lookup build has no
// search in its plain runs, so AVX2, which brings only the search, is not
// among its tables: without AVX-512 it keeps the portable runs.
#include "simd/big5.h"

namespace hkconv {

namespace {
constexpr const big5_ops* big5_candidates[] = {
#if defined(__x86_64__)
    &avx512_big5_ops,
#if !HKCONV_FAST_LOOKUP
    &avx2_big5_ops,
#endif
#endif
    &portable_big5_ops,
};
}  // namespace

constinit hksimd::dispatcher<big5_ops> big5_paths{big5_candidates};

}  // namespace hkconv
