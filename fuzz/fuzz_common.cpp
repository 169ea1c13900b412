/*
 * Writes the failed condition, its place and the detail to stderr, then aborts, so control never
 * returns to the check.
 */
#include "fuzz/fuzz_common.h"

#include <cstdio>
#include <cstdlib>

namespace hkfuzz {

void fail(const char* what, const char* file, int line, const std::string& detail) {
    std::fprintf(stderr, "\n==== invariant broken: %s\n     at %s:%d\n     %s\n", what, file, line,
                 detail.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace hkfuzz
