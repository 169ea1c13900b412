// Definitions shared by the encodings: the table row, packing bytes into an
// internal code and reading a hex digit; and the engine's assertion, which
// guards their preconditions too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/hk_assert.h"

// One row of a mapping table; tables ascend by key as unsigned numbers.
struct code_pair {
    uint32_t key;
    uint32_t value;
};

// Lowest byte value that is not ASCII.
inline constexpr unsigned char MSB = 0x80;

namespace hkconv {
// Packs up to four bytes, first byte highest, into an internal code.
inline void mb_to_inc(const unsigned char* mb, size_t len, uint32_t* inc) {
    HK_ASSERT(len <= 4);
    uint32_t code = 0;
    for (size_t i = 0; i < len; ++i) code = code * 256 + mb[i];
    *inc = code;
}

// The value of the ASCII hex digit that an internal code stands for (either
// case), or -1: every encoding here has ASCII as its own internal code.
int ascii_hex_to_int(uint32_t c);
}  // namespace hkconv
