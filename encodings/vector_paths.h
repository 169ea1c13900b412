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

enum class vector_path { portable, sse41, avx2, avx512 };
inline constexpr vector_path ALL_VECTOR_PATHS[] = {vector_path::portable, vector_path::sse41,
                                                   vector_path::avx2, vector_path::avx512};

// Values that one call of ucs4_to_big5_codes takes at most: the widest
// window of the plain runs.
inline constexpr size_t SEARCH_WINDOW_MAX = 32;

// Input bytes the SSE4.1 and AVX2 plain blocks read, and output room they
// need: they convert the characters that begin in their first 16 bytes and
// end within them.
inline constexpr size_t PLAIN_BLOCK_READ = 18;
inline constexpr size_t PLAIN_BLOCK_ROOM = 16;

// What plain blocks may convert: the composition letters (lo to hi) and,
// in string mode, NUL end a block before them. A block may instead take a
// letter whose next character it holds, when that character is none of the
// values that may follow a letter within a sequence (follow_lo to
// follow_hi); a block that does not look ahead stops at every letter.
struct plain_block_limits {
    uint32_t compose_lo;
    uint32_t compose_hi;
    bool stop_at_nul;
    uint32_t follow_lo;
    uint32_t follow_hi;
};

// Bytes read and written by plain blocks.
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
    // Direct-lookup build only (null otherwise): converts the UTF-8 at in
    // block by block, UTF-8 characters each with their Big5 code or ASCII
    // byte, up to the first character that is invalid, longer than the
    // blocks take, without a code or stopped by the limits, or until fewer
    // than block_input_min bytes of input or block_room_min bytes of room
    // are left. Writes nothing past what it reports.
    plain_block_done (*convert_plain_blocks)(const unsigned char* in, size_t left,
                                             unsigned char* out, size_t room,
                                             const plain_block_limits& limits);
    size_t block_input_min;
    size_t block_room_min;
    // The plain run from BIG5-HKSCS to UTF-8, as convert_big5hk2008_utf8_run
    // (BIG5-HKSCS2008_utf8_run.h) describes it.
    void (*convert_big5_utf8_run)(const unsigned char** in, size_t* inbytesleft,
                                  unsigned char** out, size_t* outbytesleft, bool stop_at_nul);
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
extern const vector_ops avx512_vector_ops;
// The AVX2 search, which the AVX-512 table of the default build shares.
void find_rows_avx2(int* found, const uint32_t* keys, size_t n, const code_pair* table, int rows);
size_t ucs4_to_big5_codes_avx2(uint32_t* codes, const uint32_t* ucs4, size_t n);
void convert_big5hk2008_utf8_run_avx512(const unsigned char** in, size_t* inbytesleft,
                                        unsigned char** out, size_t* outbytesleft,
                                        bool stop_at_nul);
#if HKCONV_FAST_LOOKUP
extern const vector_ops sse41_vector_ops;
plain_block_done convert_plain_blocks_avx2(const unsigned char* in, size_t left,
                                           unsigned char* out, size_t room,
                                           const plain_block_limits& limits);
#endif
#endif

// The portable search, which the tables without a search of their own share.
inline constexpr size_t PORTABLE_SEARCH_WINDOW = 6;
void find_rows_portable(int* found, const uint32_t* keys, size_t n, const code_pair* table,
                        int rows);
size_t ucs4_to_big5_codes_portable(uint32_t* codes, const uint32_t* ucs4, size_t n);


}  // namespace hkconv
