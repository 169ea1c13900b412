// BIG5-HKSCS: Big5 with the Hong Kong Supplementary Character Set, 2008.
// Internal code: the bytes read as a big-endian number (A4 40 is 0xA440);
// the four composed characters read as the private codes 0xffff0000-3.
#pragma once

#include "encodings/encoding_common.h"

inline constexpr int UNICODE_BIG5HK2008_ROWS = 18470;

extern "C" {
HKCONV_EXPORT extern const encoding_desc big5hk2008_desc;
HKCONV_EXPORT extern const code_pair pinc_hkscs2008_tab[4];
HKCONV_EXPORT extern const code_pair hkscs2008_pinc_tab[4];
HKCONV_EXPORT extern const code_pair unicode_big5hk2008_tab[UNICODE_BIG5HK2008_ROWS];
// Big5 to Unicode. The forward module exports a single {0, 0} row; a build
// that reads BIG5-HKSCS links the full table. Rows really held: below.
HKCONV_EXPORT extern const code_pair big5hk2008_unicode_tab[];
}

namespace hkconv {
extern const int big5hk2008_unicode_tab_rows;
extern const uint32_t GENERIC_UCS4_NON_ID_CHARS[1];

// Index of a row whose key equals key, or -1. Among equal keys, the first
// row probed wins; the unicode table's order of equal rows relies on it.
int binsearch(uint32_t key, const code_pair* table, int rows);

size_t read_big5hk2008_char(generic_iconv_state* st, const unsigned char* inbuf,
                            size_t inbytesleft, uint32_t* inc);
size_t read_big5hk2008_wchar(generic_iconv_state* st, const unsigned char* inbuf,
                             size_t inbytesleft, uint32_t* inc);
int output_big5hk2008_char(generic_iconv_state* st, uint32_t inc, unsigned char* outbuf,
                           size_t outbytesleft);
int output_big5hk2008_wchar(generic_iconv_state* st, uint32_t inc, unsigned char* outbuf,
                            size_t outbytesleft);
int big5hk2008_inc_to_ucs4(uint32_t* ucs4, unsigned* ucs4_len, uint32_t inc);
int ucs4_to_big5hk2008_inc(uint32_t* inc, const uint32_t* ucs4, unsigned ucs4_len);

// Helpers of the operations above, declared here for the tests.
void inc_to_mb(unsigned char* mb, size_t* len, uint32_t inc);
size_t big5hk2008_to_ucs4(const unsigned char* mb, size_t len, uint32_t* ucs4);
size_t ucs4_to_big5hk(uint32_t ucs4, unsigned char* mb);
int big5hk2008_to_wc(wchar_t* wc, const unsigned char* mb, size_t len);
int wc_to_big5hk(unsigned char* mb, wchar_t wc);
}  // namespace hkconv
