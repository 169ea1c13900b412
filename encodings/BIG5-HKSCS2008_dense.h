// The zh_HK.BIG5HK locale's dense wide-character code: single bytes keep
// their value, every double-byte code of the right shape is numbered from
// 0x100 to 0x4E45 without gaps. Declared here, where the encoding that
// reads and writes wide characters includes it; defined with the modules
// (modules/zh_HK.BIG5HK.cpp), which export them.
#pragma once

#include <cstddef>

#include "generic_iconv/generic_iconv.h"

extern "C" {
HKCONV_EXPORT int __mbtowc_dense_big5hk(void* unused, wchar_t* pwc, const char* s, size_t n);
HKCONV_EXPORT int __wctomb_dense_big5hk(void* unused, char* s, wchar_t wc);
}
