// The one place where vector code is chosen. Each instruction set has one
// table of operations; the best table that the processor and the build
// support is picked on first use and kept for the life of the process, and
// the portable table, plain scalar code, is the reference that every other
// table must agree with byte for byte.
//
// The choice depends on the processor alone: the module reads no setting.
// Test, fuzz and benchmark binaries that link the engine statically force a
// table with force_vector_path, which nothing in the module calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encodings/encoding_common.h"

namespace hkconv {

enum class vector_path { portable, sse41, avx2 };
inline constexpr vector_path ALL_VECTOR_PATHS[] = {vector_path::portable, vector_path::sse41,
                                                   vector_path::avx2};

// Keys that one call of find_rows takes at most.
inline constexpr size_t SEARCH_WINDOW_MAX = 32;

// Input bytes a plain block reads at most, and output bytes it may need.
inline constexpr size_t PLAIN_BLOCK_READ = 18;
inline constexpr size_t PLAIN_BLOCK_ROOM = 16;

// What a plain block may convert: the composition letters (lo to hi) and,
// in string mode, NUL end the block before them.
struct plain_block_limits {
    uint32_t compose_lo;
    uint32_t compose_hi;
    bool stop_at_nul;
};

// Bytes read and written by one plain block.
struct plain_block_done {
    size_t consumed;
    size_t written;
};

struct vector_ops {
    vector_path path;
    const char* name;
    // How many values the plain runs give ucs4_to_big5_codes at once (at
    // most SEARCH_WINDOW_MAX): the searches of a window overlap.
    size_t search_window;
    // For each of the n keys, the row that binsearch finds in the sorted
    // table, or -1; the same probes, at most 15 for 18,470 rows.
    void (*find_rows)(int* found, const uint32_t* keys, size_t n, const code_pair* table,
                      int rows);
    // ucs4_to_big5hk2008_inc's search over n values (at most
    // SEARCH_WINDOW_MAX) from 0x80 up to the private codes: stores the Big5
    // codes of the leading values that have a row, returns how many do.
    size_t (*ucs4_to_big5_codes)(uint32_t* codes, const uint32_t* ucs4, size_t n);
    // Direct-lookup build only (null otherwise): converts the whole UTF-8
    // characters of one to three bytes at in that start within the first
    // PLAIN_BLOCK_ROOM bytes, up to the first one that is invalid, has no
    // code or is stopped by the limits. Needs PLAIN_BLOCK_READ bytes of
    // input and PLAIN_BLOCK_ROOM bytes of output room; writes only what it
    // reports.
    plain_block_done (*convert_plain_block)(const unsigned char* in, unsigned char* out,
                                            const plain_block_limits& limits);
};

// The table in use: the one forced last, else the best the processor has.
const vector_ops& active_vector_ops();
// The table of a path, or null when the build or the processor lacks it.
const vector_ops* vector_ops_for(vector_path path);
// Makes a path the one in use for the whole process; false (and nothing
// changed) when it is not available. For tests, fuzzers and benchmarks.
bool force_vector_path(vector_path path);

// The tables of each instruction set, defined beside their kernels.
extern const vector_ops portable_vector_ops;
#if defined(__x86_64__)
extern const vector_ops avx2_vector_ops;
#if HKCONV_FAST_LOOKUP
extern const vector_ops sse41_vector_ops;
#endif
#endif


}  // namespace hkconv
