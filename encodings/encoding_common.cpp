#include "encodings/encoding_common.h"

#include <cstdio>
#include <cstdlib>

namespace hkconv {
int ascii_hex_to_int(uint32_t c) {
    if (c >= 0x30 && c <= 0x39) return static_cast<int>(c - 0x30);
    if (c >= 0x41 && c <= 0x46) return static_cast<int>(c - 0x37);
    if (c >= 0x61 && c <= 0x66) return static_cast<int>(c - 0x57);
    return -1;
}
}  // namespace hkconv

void hk_assert_fail(const char* expr, const char* file, unsigned line, const char* func) {
    std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, func, expr);
    std::fflush(stderr);
    std::abort();
}
