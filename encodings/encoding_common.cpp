/*
 * Reads a hex digit by testing three disjoint ASCII ranges.
 */
#include "encodings/encoding_common.h"


namespace hkconv {
int ascii_hex_to_int(uint32_t c) {
    if (c >= 0x30 && c <= 0x39) return static_cast<int>(c - 0x30);
    // 'A' gives 0x41 - 0x37 = 10.
    if (c >= 0x41 && c <= 0x46) return static_cast<int>(c - 0x37);
    if (c >= 0x61 && c <= 0x66) return static_cast<int>(c - 0x57);
    return -1;
}
}  // namespace hkconv
