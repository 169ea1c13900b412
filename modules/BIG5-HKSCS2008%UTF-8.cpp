// The BIG5-HKSCS to UTF-8 module: joins the two encodings the other way
// round and installs the composition table for writing, so that the four
// Big5 characters that stand for a letter and a combining mark come out as
// their two-character sequences.
#include <cstdlib>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UTF-8.h"
#include "generic_iconv/generic_iconv.h"
#include "modules/unicode_comp_hk.h"

extern "C" void* _icv_open() {
    auto* st = static_cast<generic_iconv_state*>(std::calloc(1, sizeof(generic_iconv_state)));
    if (st == nullptr) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    st->from_enc = &big5hk2008_desc;
    st->to_enc = &utf8_desc;
    if (_generic_iconv_open(st) == 0) {
        const int saved_errno = errno;  // set by the failing preparation
        _icv_close(st);
        errno = saved_errno;
        return reinterpret_cast<void*>(-1);
    }
    st->comp_decompose = 1;
    st->comp_tab = unicode_comp_hk_tab;
    st->comp_tab_len = UNICODE_COMP_HK_ROWS;
    return st;
}
