// Unicode to Big5 through a generated direct-lookup table, built in when
// HKCONV_FAST_LOOKUP is on. It answers exactly as the table search over
// unicode_big5hk2008_tab does, also for the code points with several rows.
#pragma once

#include <cstdint>

namespace hkconv {

// Layout of the generated tables: blocks of 2^FAST_BLOCK_BITS code points
// below FAST_LIMIT; the generated unit checks that it was made for these.
inline constexpr uint32_t FAST_LIMIT = 0x30000;
inline constexpr unsigned FAST_BLOCK_BITS = 7;
// Zero entries after the last of each table, so that a load of four bytes
// at any entry (the vector gathers read 32 bits) stays inside the table.
inline constexpr unsigned FAST_PAD = 1;

// The number of the block of codes for each run of code points (block 0
// holds no code), and the blocks, equal ones stored once.
extern const uint16_t fast_block_of[(FAST_LIMIT >> FAST_BLOCK_BITS) + FAST_PAD];
extern const uint16_t fast_codes[];
// The same codes in one level (384 KiB), for the vector code, where each
// level costs a gather, as slow as many loads.
extern const uint16_t fast_flat_codes[FAST_LIMIT + FAST_PAD];

// The Big5 code of a code point, or 0 when the code point has no row (ASCII
// and the private codes included: they never reach the table).
inline uint16_t fast_ucs4_to_big5(uint32_t ucs4) {
    if (ucs4 >= FAST_LIMIT) return 0;
    const uint32_t block = fast_block_of[ucs4 >> FAST_BLOCK_BITS];
    return fast_codes[(block << FAST_BLOCK_BITS) | (ucs4 & ((1u << FAST_BLOCK_BITS) - 1))];
}

}  // namespace hkconv
