/*
 * Writes the failed test to stderr, flushes it, then aborts, so control never returns.
 */
#include "generic_iconv/hk_assert.h"

#include <cstdio>
#include <cstdlib>

void hk_assert_fail(const char* expr, const char* file, unsigned line, const char* func) {
    std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, func, expr);
    std::fflush(stderr);
    std::abort();
}
