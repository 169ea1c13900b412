// The four sequences that BIG5-HKSCS encodes as single characters, each a
// letter followed by a combining mark, and the private codes standing for them.
#include "generic_iconv/generic_iconv.h"

extern "C" const comp_entry unicode_comp_hk_tab[4] = {
    {.ucs4 = {0x00EA, 0x0304}, .len = 2, .pinc = 0xffff0000},
    {.ucs4 = {0x00EA, 0x030C}, .len = 2, .pinc = 0xffff0001},
    {.ucs4 = {0x00CA, 0x0304}, .len = 2, .pinc = 0xffff0002},
    {.ucs4 = {0x00CA, 0x030C}, .len = 2, .pinc = 0xffff0003},
};
