// UTF-8 in its 31-bit form (one to six bytes, values up to 0x7FFFFFFF).
// Internal code: the UCS-4 value itself, so the conversions to and from
// UCS-4 are identities.
#pragma once

#include <array>

#include "encodings/encoding_common.h"

extern "C" {
HKCONV_EXPORT extern const encoding_desc utf8_desc;
}

namespace hkconv {
// Length of the sequence a byte begins (1-6), or -2 where none can begin.
extern const std::array<int8_t, 256> number_of_bytes_in_utf8_char;
extern const uint32_t NON_ID_CHAR[1];

size_t read_utf8_char(generic_iconv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                      uint32_t* inc);
size_t read_utf8_wchar(generic_iconv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                       uint32_t* inc);
int output_utf8_char(generic_iconv_state* st, uint32_t inc, unsigned char* outbuf,
                     size_t outbytesleft);
int output_utf8_wchar(generic_iconv_state* st, uint32_t inc, unsigned char* outbuf,
                      size_t outbytesleft);
int dummy_inc_to_ucs4(uint32_t* ucs4, unsigned* ucs4_len, uint32_t inc);
int dummy_ucs4_to_inc(uint32_t* inc, const uint32_t* ucs4, unsigned ucs4_len);
int ascii_hex_to_int(uint32_t c);
int init_unicode_udata(void** udata);
}  // namespace hkconv
