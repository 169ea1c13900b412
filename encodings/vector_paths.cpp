// Choosing the table of vector operations, and the portable table.
//
// The choice is made once per process, on the first conversion, not when
// the module is loaded, and kept in an atomic pointer. It is a function of
// the processor alone, which does not change under a process: threads that
// make their first conversions at once compute the same table and store the
// same value, so there is nothing to lock (and no guard from the C++
// runtime, which the module does not link). A forced table (tests only) is
// kept in a second atomic pointer that the module never writes.
#include "encodings/vector_paths.h"

#include <algorithm>
#include <atomic>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/BIG5-HKSCS2008_search.h"
#include "encodings/BIG5-HKSCS2008_utf8_run.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace hkconv {

// The scalar search, six keys side by side so that their loads overlap.
constexpr size_t SIDE_BY_SIDE = PORTABLE_SEARCH_WINDOW;

void find_rows_portable(int* found, const uint32_t* keys, size_t n, const code_pair* table,
                        int rows) {
    for (size_t start = 0; start < n; start += SIDE_BY_SIDE) {
        const size_t count = std::min(SIDE_BY_SIDE, n - start);
        uint32_t padded[SIDE_BY_SIDE];
        for (size_t i = 0; i < SIDE_BY_SIDE; ++i) padded[i] = keys[start + (i < count ? i : 0)];
        int rows_found[SIDE_BY_SIDE];
        find_rows_inline(padded, rows_found, table, rows);
        std::copy_n(rows_found, count, found + start);
    }
}

size_t ucs4_to_big5_codes_portable(uint32_t* codes, const uint32_t* ucs4, size_t n) {
    size_t mapped = 0;
    while (mapped < n) {
        const size_t count = std::min(SIDE_BY_SIDE, n - mapped);
        const size_t found = find_values_inline<SIDE_BY_SIDE>(
            codes + mapped, ucs4 + mapped, count, unicode_big5hk2008_tab, UNICODE_BIG5HK2008_ROWS);
        for (size_t i = mapped; i < mapped + found; ++i) codes[i] &= 0xFFFFu;
        mapped += found;
        if (found < count) break;
    }
    return mapped;
}

extern const vector_ops portable_vector_ops = {
    .path = vector_path::portable,
    .name = "portable",
    .search_window = SIDE_BY_SIDE,
    .find_rows = find_rows_portable,
    .ucs4_to_big5_codes = ucs4_to_big5_codes_portable,
    .convert_plain_blocks = nullptr,
    .block_input_min = 0,
    .block_room_min = 0,
    .convert_big5_utf8_run = convert_big5hk2008_utf8_run,
};

namespace {

#if defined(__x86_64__)
struct processor_features {
    bool sse41 = false;
    bool avx2 = false;
    bool avx512 = false;  // F, BW, VL, CD, VBMI and VBMI2, with BMI1 and BMI2
};

// What the processor has and the system saves on a thread switch: AVX2
// needs the YMM state enabled in XCR0 besides the CPUID bits.
processor_features read_processor_features() {
    processor_features f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
    f.sse41 = (c & bit_SSE4_1) != 0;
    // The register state the system saves: XMM and YMM (bits 1-2), and for
    // AVX-512 the mask registers and both halves of the ZMM ones (5-7).
    const unsigned saved = [&] {
        if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return 0u;
        unsigned lo = 0, hi = 0;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        return lo;
    }();
    if ((saved & 0x6u) != 0x6u || __get_cpuid_max(0, nullptr) < 7) return f;
    __cpuid_count(7, 0, a, b, c, d);
    f.avx2 = (b & bit_AVX2) != 0;
    const unsigned avx512_b =
        bit_AVX512F | bit_AVX512BW | bit_AVX512VL | bit_AVX512CD | bit_BMI | bit_BMI2;
    const unsigned avx512_c = bit_AVX512VBMI | bit_AVX512VBMI2;
    f.avx512 = (saved & 0xE6u) == 0xE6u && (b & avx512_b) == avx512_b &&
               (c & avx512_c) == avx512_c;
    return f;
}

#endif

// AVX-512 where the processor has it, for both directions of both builds.
// Otherwise the direct-lookup build keeps its scalar plain runs: the blocks
// of sixteen bytes (SSE4.1, AVX2) convert 20 to 45% slower than those do on
// the processors at hand (hkconv_vector_bench compares the paths), so only a
// forced path runs them. The default build searches with AVX2.
const vector_ops* choose_best_ops() {
    if (const vector_ops* ops = vector_ops_for(vector_path::avx512)) return ops;
#if HKCONV_FAST_LOOKUP
    return &portable_vector_ops;
#else
    if (const vector_ops* ops = vector_ops_for(vector_path::avx2)) return ops;
    return &portable_vector_ops;
#endif
}

std::atomic<const vector_ops*> best_ops{nullptr};
std::atomic<const vector_ops*> forced_ops{nullptr};

}  // namespace

const vector_ops* vector_ops_for(vector_path path) {
    switch (path) {
    case vector_path::portable:
        return &portable_vector_ops;
    case vector_path::sse41:
#if defined(__x86_64__) && HKCONV_FAST_LOOKUP
        return read_processor_features().sse41 ? &sse41_vector_ops : nullptr;
#else
        return nullptr;
#endif
    case vector_path::avx2:
#if defined(__x86_64__)
        return read_processor_features().avx2 ? &avx2_vector_ops : nullptr;
#else
        return nullptr;
#endif
    case vector_path::avx512:
#if defined(__x86_64__)
        return read_processor_features().avx512 ? &avx512_vector_ops : nullptr;
#else
        return nullptr;
#endif
    }
    return nullptr;
}

const vector_ops& active_vector_ops() {
    if (const vector_ops* forced = forced_ops.load(std::memory_order_acquire)) return *forced;
    const vector_ops* best = best_ops.load(std::memory_order_acquire);
    if (best == nullptr) {
        best = choose_best_ops();
        best_ops.store(best, std::memory_order_release);
    }
    return *best;
}

bool force_vector_path(vector_path path) {
    const vector_ops* ops = vector_ops_for(path);
    if (ops == nullptr) return false;
    forced_ops.store(ops, std::memory_order_release);
    return true;
}

}  // namespace hkconv
