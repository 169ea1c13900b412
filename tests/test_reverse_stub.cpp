// The encodings linked with the one-row Big5-to-Unicode table that the
// UTF-8 to BIG5-HKSCS module carries: the reverse search looks only at the
// row the table holds, and conversion from Unicode is unaffected.
#include <gtest/gtest.h>

#include "encodings/BIG5-HKSCS2008.h"

using namespace hkconv;

namespace {

TEST(ReverseStub, HoldsTheSingleZeroRow) {
    ASSERT_EQ(big5hk2008_unicode_tab_rows, 1);
    EXPECT_EQ(big5hk2008_unicode_tab[0].key, 0u);
    EXPECT_EQ(big5hk2008_unicode_tab[0].value, 0u);
}

TEST(ReverseStub, DoubleByteCodesHaveNoUnicodeValue) {
    for (const uint32_t code : {0xA440u, 0x8140u, 0xFEFEu, 0x8862u}) {
        uint32_t ucs4 = 0xDEADBEEF;
        unsigned len = 0;
        EXPECT_EQ(big5hk2008_inc_to_ucs4(&ucs4, &len, code), 0) << std::hex << code;
        EXPECT_EQ(ucs4, 0xDEADBEEF);
    }
}

TEST(ReverseStub, SingleBytesAndPrivateCodesStillConvert) {
    for (const uint32_t inc : {0x00u, 0x41u, 0xffff0002u}) {
        uint32_t ucs4 = 0xDEADBEEF;
        unsigned len = 0;
        EXPECT_EQ(big5hk2008_inc_to_ucs4(&ucs4, &len, inc), 4);
        EXPECT_EQ(ucs4, inc);
    }
}

TEST(ReverseStub, ConversionFromUnicodeUsesItsOwnTable) {
    const uint32_t cp = 0x4E00;
    uint32_t inc = 0;
    EXPECT_EQ(ucs4_to_big5hk2008_inc(&inc, &cp, 4), 4);
    EXPECT_EQ(inc, 0xA440u);
}

}  // namespace
