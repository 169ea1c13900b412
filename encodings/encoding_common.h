// Definitions shared by the encodings: the table row, packing bytes into an
// internal code, reading a hex digit, and the assertion that guards
// preconditions and invariants.
#pragma once

#include <cstddef>
#include <cstdint>

#include "generic_iconv/generic_iconv.h"

// Broken preconditions and invariants stop the process in every build type
// (NDEBUG does not remove this), naming the expression, file, line and the
// plain name of the function in which the test stands.
[[noreturn]] void hk_assert_fail(const char* expr, const char* file, unsigned line,
                                 const char* func);
#define HK_ASSERT(expr) ((expr) ? (void)0 : hk_assert_fail(#expr, __FILE__, __LINE__, __func__))
// The same, naming the entry point whose step the test guards when it stands
// in a helper that the entry point's loop is built from.
#define HK_ASSERT_IN(expr, func) ((expr) ? (void)0 : hk_assert_fail(#expr, __FILE__, __LINE__, func))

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
