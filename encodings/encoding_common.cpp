#include "encodings/encoding_common.h"

#include <cstdio>
#include <cstdlib>

void hk_assert_fail(const char* expr, const char* file, unsigned line, const char* func) {
    std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, func, expr);
    std::fflush(stderr);
    std::abort();
}

namespace hkconv {
void mb_to_inc(const unsigned char* mb, size_t len, uint32_t* inc) {
    HK_ASSERT(len <= 4);
    uint32_t code = 0;
    for (size_t i = 0; i < len; ++i) code = code * 256 + mb[i];
    *inc = code;
}
}  // namespace hkconv
