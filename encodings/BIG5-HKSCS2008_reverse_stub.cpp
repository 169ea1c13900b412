// Big5 to Unicode for a module that only writes BIG5-HKSCS: nothing reads
// the table there, so it holds a single {0, 0} row. Hand-written; a module
// that reads BIG5-HKSCS links the generated BIG5-HKSCS2008_reverse_tab.cpp.
#include "encodings/BIG5-HKSCS2008.h"

extern "C" constexpr code_pair big5hk2008_unicode_tab[] = {{0, 0}};

namespace hkconv {
extern const int big5hk2008_unicode_tab_rows = 1;
}  // namespace hkconv
