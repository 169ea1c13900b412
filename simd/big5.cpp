// The Big5 job's candidates: the table of each set of BIG5_ISAS, in its
// order, best first.
#include "simd/big5.h"

#include <array>
#include <iterator>

#include "simd/big5_paths.h"

namespace hkconv {

namespace {

constexpr const big5_ops* table_of(hksimd::isa set) {
    switch (set) {
#if defined(__x86_64__)
        case hksimd::isa::avx512: return &avx512_big5_ops;
        case hksimd::isa::avx2: return &avx2_big5_ops;
#endif
        default: return &portable_big5_ops;
    }
}

constexpr auto big5_candidates = [] {
    std::array<const big5_ops*, std::size(BIG5_ISAS)> tables{};
    for (std::size_t i = 0; i < tables.size(); ++i) tables[i] = table_of(BIG5_ISAS[i]);
    return tables;
}();

}  // namespace

constinit hksimd::dispatcher<big5_ops> big5_paths{big5_candidates};

}  // namespace hkconv
