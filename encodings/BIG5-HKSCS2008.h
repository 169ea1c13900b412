// BIG5-HKSCS: Big5 with the Hong Kong Supplementary Character Set, 2008:
// its descriptor and tables, and the codec's operations on the conversion
// paths, inline so that the loop's policies compile them into themselves.
// Internal code: the bytes read as a big-endian number (A4 40 is 0xA440);
// the four composed characters read as the private codes 0xffff0000-3.
#pragma once

#include <cstring>

#include "encodings/BIG5-HKSCS2008_bytes.h"
#include "encodings/BIG5-HKSCS2008_search.h"
#include "encodings/BIG5-HKSCS2008_sizes.h"
#include "encodings/encoding_common.h"
#if HKCONV_FAST_LOOKUP
#include "encodings/BIG5-HKSCS2008_fast_lookup.h"
#endif

// Rows of the tables between the four composed characters' Big5 codes and
// their private codes.
inline constexpr int PINC_ROWS = 4;

extern "C" {
HKCONV_EXPORT extern const encoding_desc big5hk2008_desc;
HKCONV_EXPORT extern const code_pair pinc_hkscs2008_tab[PINC_ROWS];
HKCONV_EXPORT extern const code_pair hkscs2008_pinc_tab[PINC_ROWS];
HKCONV_EXPORT extern const code_pair unicode_big5hk2008_tab[UNICODE_BIG5HK2008_ROWS];
// Big5 to Unicode. The forward module exports a single {0, 0} row; a build
// that reads BIG5-HKSCS links the full table. Rows really held: below.
HKCONV_EXPORT extern const code_pair big5hk2008_unicode_tab[];
}

namespace hkconv {
extern const int big5hk2008_unicode_tab_rows;
extern const uint32_t GENERIC_UCS4_NON_ID_CHARS[1];

size_t read_big5hk2008_wchar(generic_iconv_state* st, const unsigned char* inbuf,
                             size_t inbytesleft, uint32_t* inc);
int output_big5hk2008_wchar(generic_iconv_state* st, uint32_t inc, unsigned char* outbuf,
                            size_t outbytesleft);
int big5hk2008_inc_to_ucs4(uint32_t* ucs4, unsigned* ucs4_len, uint32_t inc);

// Helpers of the operations above, declared here for the tests.
size_t big5hk2008_to_ucs4(const unsigned char* mb, size_t len, uint32_t* ucs4);
int big5hk2008_to_wc(wchar_t* wc, const unsigned char* mb, size_t len);
int wc_to_big5hk(unsigned char* mb, wchar_t wc);

// The operations on the conversion path from Unicode are defined here,
// inline, so that the loop of the module's own pairs compiles them into
// itself; the descriptor points at the same functions.

inline constexpr int PINC_ROWS = 4;

// Splits an internal code into its bytes, high byte first, zero bytes
// inside included: 1 to 4 bytes.
inline void inc_to_mb(unsigned char* mb, size_t* len, uint32_t inc) {
    size_t n = 1;
    if (inc & 0xFF000000u) n = 4;
    else if (inc & 0x00FF0000u) n = 3;
    else if (inc & 0x0000FF00u) n = 2;
    for (size_t i = 0; i < n; ++i) mb[i] = static_cast<unsigned char>(inc >> (8 * (n - 1 - i)));
    *len = n;
}

// Replaces a private code by its Big5 code. False for a private code that
// is not one of the four: the search's -1 must never become an index.
inline bool private_to_big5(uint32_t* code) {
    if (*code < PINC_BASE) return true;
    const int row = binsearch(*code, pinc_hkscs2008_tab, PINC_ROWS);
    if (row < 0) return false;
    *code = pinc_hkscs2008_tab[row].value;
    return true;
}

inline size_t ucs4_to_big5hk(uint32_t ucs4, unsigned char* mb) {
    HK_ASSERT(mb);
    if (ucs4 < MSB) {
        mb[0] = static_cast<unsigned char>(ucs4);
        return 1;
    }
#if HKCONV_FAST_LOOKUP
    const uint32_t code = fast_ucs4_to_big5(ucs4);
    if (code == 0) return 0;
#else
    const int row = find_row_inline(ucs4, unicode_big5hk2008_tab, UNICODE_BIG5HK2008_ROWS);
    if (row < 0) return 0;
    const uint32_t code = unicode_big5hk2008_tab[row].value & 0xFFFFu;
#endif
    mb[0] = static_cast<unsigned char>(code >> 8);
    mb[1] = static_cast<unsigned char>(code);
    return 2;
}

inline int ucs4_to_big5hk2008_inc(uint32_t* inc, const uint32_t* ucs4, unsigned /*ucs4_len*/) {
    const uint32_t value = ucs4[0];
    if (value >= PINC_BASE) {
        if (binsearch(value, pinc_hkscs2008_tab, PINC_ROWS) < 0) return 0;
        *inc = value;
        return 4;
    }
    unsigned char mb[4];
    const size_t len = ucs4_to_big5hk(value, mb);
    if (len == 0) return 0;
    mb_to_inc(mb, len, inc);
    return 4;
}


inline size_t read_big5hk2008_char(generic_iconv_state* st, const unsigned char* inbuf,
                                   size_t inbytesleft, uint32_t* inc) {
    HK_ASSERT(st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0);
    size_t ret_len = 0;
    if (inbuf[0] < MSB) {
        ret_len = 1;
    } else if (!big5_bytes::is_lead(inbuf[0])) {
        st->_errno = EILSEQ;
        return 1;
    } else if (inbytesleft < 2) {
        // Nothing consumed: the character is read again from its lead byte.
        st->_errno = EINVAL;
        return 0;
    } else if (!big5_bytes::is_trail(inbuf[1])) {
        // The rejected byte goes with the lead byte, so "A4 30" is one
        // invalid sequence and the "0" is not read again.
        st->_errno = EILSEQ;
        return 2;
    } else {
        ret_len = 2;
    }
    HK_ASSERT(ret_len);
    uint32_t code;
    mb_to_inc(inbuf, ret_len, &code);
    // Only codes within the table's key range can be composed characters.
    if (code >= hkscs2008_pinc_tab[0].key && code <= hkscs2008_pinc_tab[PINC_ROWS - 1].key) {
        const int row = binsearch(code, hkscs2008_pinc_tab, PINC_ROWS);
        if (row >= 0) code = hkscs2008_pinc_tab[row].value;
    }
    *inc = code;
    return ret_len;
}

inline int output_big5hk2008_char(generic_iconv_state* st, uint32_t inc, unsigned char* outbuf,
                                  size_t outbytesleft) {
    uint32_t code = inc;
    if (!private_to_big5(&code)) return 0;
    unsigned char mb[4];
    size_t len;
    inc_to_mb(mb, &len, code);
    if (len > outbytesleft) {
        st->_errno = E2BIG;
        return 0;
    }
    outbuf[0] = mb[0];
    if (len > 1) {
        outbuf[1] = mb[1];
        for (size_t i = 2; i < len; ++i) outbuf[i] = mb[i];
    }
    return static_cast<int>(len);
}

}  // namespace hkconv
