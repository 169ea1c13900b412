// Big5 to Unicode for a module that only writes BIG5-HKSCS: nothing reads
// the tables there, so the sorted table holds a single {0, 0} row and the
// direct table none. Hand-written; a module that reads BIG5-HKSCS links the
// generated BIG5-HKSCS2008_reverse_tab.cpp and BIG5-HKSCS2008_utf8_tab.cpp.
#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/BIG5-HKSCS2008_utf8_tab.h"

extern "C" constexpr code_pair big5hk2008_unicode_tab[] = {{0, 0}};

namespace hkconv {
extern const int big5hk2008_unicode_tab_rows = 1;
extern const uint32_t big5hk2008_utf8_tab[] = {0};
extern const size_t big5hk2008_utf8_tab_entries = 0;
}  // namespace hkconv
