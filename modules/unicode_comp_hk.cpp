/*
 * Holds the composition rows and derives their sequence starts from them at build time.
 */
#include "modules/unicode_comp_hk.h"

// Must stay constexpr: the constinit object below reads these rows during compilation.
extern "C" constexpr comp_entry unicode_comp_hk_tab[UNICODE_COMP_HK_ROWS] = {
    {.ucs4 = {0x00EA, 0x0304}, .len = 2, .pinc = 0xffff0000},
    {.ucs4 = {0x00EA, 0x030C}, .len = 2, .pinc = 0xffff0001},
    {.ucs4 = {0x00CA, 0x0304}, .len = 2, .pinc = 0xffff0002},
    {.ucs4 = {0x00CA, 0x030C}, .len = 2, .pinc = 0xffff0003},
};

namespace hkconv {
constinit const sequence_starts unicode_comp_hk_starts(unicode_comp_hk_tab, UNICODE_COMP_HK_ROWS);
}
