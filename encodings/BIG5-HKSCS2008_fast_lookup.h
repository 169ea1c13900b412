// Unicode to Big5 through a generated direct-lookup table, built in when
// HKCONV_FAST_LOOKUP is on. It answers exactly as the table search over
// unicode_big5hk2008_tab does, also for the code points with several rows.
#pragma once

#include <cstdint>

namespace hkconv {
// The Big5 code of a code point, or 0 when the code point has no row (ASCII
// and the private codes included: they never reach the table).
uint16_t fast_ucs4_to_big5(uint32_t ucs4);
}  // namespace hkconv
