// The assertion stays on in every build and names the expression, file,
// line and plain function name.
#include <gtest/gtest.h>

#include "encodings/encoding_common.h"

namespace {
void guarded_by_assertion(int n) { HK_ASSERT(n != 0 && n < 4); }
}  // namespace

TEST(Assertion, BrokenConditionAbortsWithExpressionFileAndFunction) {
    EXPECT_DEATH(guarded_by_assertion(0),
                 "tests/test_assert.cpp:[0-9]+: guarded_by_assertion: Assertion `n != 0 && n < 4' "
                 "failed\\.");
}

TEST(Assertion, MbToIncRefusesMoreThanFourBytes) {
    const unsigned char bytes[5] = {1, 2, 3, 4, 5};
    uint32_t inc = 0;
    EXPECT_DEATH(hkconv::mb_to_inc(bytes, 5, &inc), ": mb_to_inc: Assertion `len <= 4' failed");
}
