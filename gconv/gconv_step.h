// The three functions glibc's iconv looks up in a module of its own kind,
// with <gconv.h>'s types.
#pragma once

#include <gconv.h>

#include "generic_iconv/generic_iconv.h"

extern "C" {
HKCONV_EXPORT int gconv_init(__gconv_step* step);
HKCONV_EXPORT void gconv_end(__gconv_step* step);
HKCONV_EXPORT int gconv(__gconv_step* step, __gconv_step_data* data,
                        const unsigned char** inptrp, const unsigned char* inend,
                        unsigned char** outbufstart, size_t* irreversible, int do_flush,
                        int consume_incomplete);
}
