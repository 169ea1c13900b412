// The module's vector job: the Big5 work on the plain runs, one table of
// operations per instruction set. The portable table (scalar_big5.cpp) is
// the reference that every other table must agree with byte for byte;
// avx2_big5.cpp and avx512_big5.cpp hold the others. The dispatcher
// (simd/dispatch.h) picks one; the pair's policies in modules/ call it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encodings/BIG5-HKSCS2008_utf8_tab.h"
#include "encodings/encoding_common.h"
#include "generic_iconv/plain_blocks.h"
#include "simd/dispatch.h"

namespace hkconv {

// Values that one call of ucs4_to_big5_codes takes at most: the widest
// window of the plain runs.
inline constexpr size_t SEARCH_WINDOW_MAX = 32;
// The portable search's window, which the tables without a search of their
// own share.
inline constexpr size_t PORTABLE_SEARCH_WINDOW = 6;

// What a run from BIG5-HKSCS to UTF-8 does besides converting the plain
// codes: whether NUL ends it (string mode), and which composed characters
// it writes itself, each given by its entry in the direct table and the
// UTF-8 of its sequence as an entry of its own (at most four bytes); any
// other composed character ends it.
inline constexpr unsigned COMPOSED_MAX = 4;
struct big5_run_rules {
    bool stop_at_nul = false;
    uint32_t composed[COMPOSED_MAX] = {};
    uint32_t sequences[COMPOSED_MAX] = {};
    unsigned composed_count = 0;
};

struct big5_ops {
    hksimd::isa path;
    // How many values the plain runs give ucs4_to_big5_codes at once (at
    // most SEARCH_WINDOW_MAX): the searches of a window overlap.
    size_t search_window;
    // For each of the n keys, the row that binsearch finds in the sorted
    // table, or -1; the same probes, at most 15 for 18,470 rows.
    void (*find_rows)(int* found, const uint32_t* keys, size_t n, const code_pair* table,
                      int rows);
    // ucs4_to_big5hk2008_inc's search over n values (at most
    // SEARCH_WINDOW_MAX) from 0x80 up to the private codes: stores the Big5
    // code of each value, 0 for one without a row, and returns how many of
    // the leading values have one.
    size_t (*ucs4_to_big5_codes)(uint32_t* codes, const uint32_t* ucs4, size_t n);
    // AVX-512 only (null otherwise): converts the UTF-8 at in block by
    // block, UTF-8 characters each with their Big5 code or ASCII byte, as
    // plain_block_fn describes.
    plain_block_fn convert_plain_blocks;
    // AVX-512 only (null otherwise): the same from UCS-4 values in the
    // host's byte order (in and left in bytes), stopping at every
    // composition letter; the limits' unmapped fate must not be taken.
    plain_block_fn convert_ucs4_blocks;
    // The plain run from BIG5-HKSCS to UTF-8, as convert_big5hk2008_utf8_run
    // below describes it.
    void (*convert_big5_utf8_run)(const unsigned char** in, size_t* inbytesleft,
                                  unsigned char** out, size_t* outbytesleft,
                                  const big5_run_rules& rules);
};

// The job's dispatcher (big5.cpp): active() is the table in use.
extern constinit hksimd::dispatcher<big5_ops> big5_paths;

// The tables of each instruction set, defined beside their kernels.
extern const big5_ops portable_big5_ops;
#if defined(__x86_64__)
extern const big5_ops avx2_big5_ops;
extern const big5_ops avx512_big5_ops;
// The AVX2 search, which the AVX-512 table of the default build shares.
void find_rows_avx2(int* found, const uint32_t* keys, size_t n, const code_pair* table, int rows);
size_t ucs4_to_big5_codes_avx2(uint32_t* codes, const uint32_t* ucs4, size_t n);
#endif

// The portable operations, which the tables without one of their own share.
void find_rows_portable(int* found, const uint32_t* keys, size_t n, const code_pair* table,
                        int rows);
size_t ucs4_to_big5_codes_portable(uint32_t* codes, const uint32_t* ucs4, size_t n);
// Converts the run of characters at *in that need nothing but their
// mapping: ASCII (NUL excepted when the rules say so) and the double-byte
// codes that the direct table holds, the composed characters only where
// the rules give their sequences. It stops before the first other
// character (invalid input, a code without a row, another composed
// character, a lead byte at the end of the input) and before the first
// character that does not fit the room, and moves the four variables past
// what it converted; every character is written whole and no byte is
// written beyond them.
void convert_big5hk2008_utf8_run(const unsigned char** in, size_t* inbytesleft,
                                 unsigned char** out, size_t* outbytesleft,
                                 const big5_run_rules& rules);

// A direct table entry as a run writes it: itself, a composed character's
// sequence where the rules give it, or 0 where the run stops.
inline uint32_t run_entry(uint32_t entry, const big5_run_rules& rules) {
    if (!is_composed_entry(entry)) return entry;
    for (unsigned i = 0; i < rules.composed_count; ++i)
        if (rules.composed[i] == entry) return rules.sequences[i];
    return 0;
}

}  // namespace hkconv
