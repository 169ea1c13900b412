// The composition table of the BIG5-HKSCS modules: the four sequences that
// BIG5-HKSCS encodes as single characters, each a letter followed by a
// combining mark, and the private codes standing for them.
#pragma once

#include "generic_iconv/generic_iconv.h"

inline constexpr unsigned UNICODE_COMP_HK_ROWS = 4;

extern "C" {
HKCONV_EXPORT extern const comp_entry unicode_comp_hk_tab[UNICODE_COMP_HK_ROWS];
}

namespace hkconv {
// What the table yields for the composing loop, found when the module is
// built rather than on every call.
extern const sequence_starts unicode_comp_hk_starts;
}
