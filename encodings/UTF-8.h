// UTF-8 in its 31-bit form (one to six bytes, values up to 0x7FFFFFFF).
// Internal code: the UCS-4 value itself, so the conversions to and from
// UCS-4 are identities.
#pragma once

#include <array>
#include <bit>
#include <cstring>

#include "encodings/UTF-8_bytes.h"
#include "encodings/encoding_common.h"

extern "C" {
HKCONV_EXPORT extern const encoding_desc utf8_desc;
}

namespace hkconv {
namespace utf8_detail {
constexpr std::array<int8_t, 256> make_lead_table() {
    std::array<int8_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
        const auto len =
            static_cast<int8_t>(utf8_bytes::sequence_length(static_cast<unsigned char>(b)));
        t[b] = len == 0 ? int8_t{-2} : len;
    }
    return t;
}
}  // namespace utf8_detail

// Length of the sequence a byte begins (1-6), or -2 where none can begin.
inline constexpr std::array<int8_t, 256> number_of_bytes_in_utf8_char =
    utf8_detail::make_lead_table();
extern const uint32_t NON_ID_CHAR[1];

// Defined here, inline, so that the engine's loop for the module's own
// encodings compiles the reader into itself.
inline size_t read_utf8_char(generic_iconv_state* st, const unsigned char* inbuf,
                             size_t inbytesleft, uint32_t* inc) {
    HK_ASSERT(st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0);
    // The commonest shape, three bytes whole and well formed, decodes
    // straight, its shape tested on one little-endian word when four bytes
    // are there to load; anything else takes the scan that tells the errors
    // apart.
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t word;
        if (inbytesleft >= 4 && (std::memcpy(&word, inbuf, 4), (word & 0xC0C0F0u) == 0x8080E0u)) {
            const uint32_t value =
                ((word & 0x0Fu) << 12) | ((word & 0x3F00u) >> 2) | ((word >> 16) & 0x3Fu);
            if (value < 0x800) {  // overlong
                st->_errno = EILSEQ;
                return 3;
            }
            *inc = value;
            return 3;
        }
    }
    const int len = number_of_bytes_in_utf8_char[inbuf[0]];
    if (len < 1 || len > 6) {
        st->_errno = EILSEQ;
        return 1;
    }
    uint32_t value = inbuf[0] & utf8_bytes::LEAD_VALUE_MASK[len];
    const size_t ret_len = static_cast<size_t>(len);
    const size_t given = inbytesleft < ret_len ? inbytesleft : ret_len;
    for (size_t k = 1; k < given; ++k) {
        if ((inbuf[k] & 0xC0) != 0x80) {
            st->_errno = EILSEQ;
            return k + 1;
        }
        value = (value << 6) | (inbuf[k] & 0x3F);
    }
    if (given < ret_len) {  // well formed so far, cut off by the end of the input
        st->_errno = EINVAL;
        return 0;
    }
    HK_ASSERT(ret_len);
    // A value that has a shorter form is refused as a whole: accepting
    // overlong forms would let "/" or NUL slip past a UTF-8 check.
    if (value < utf8_bytes::SHORTEST[len]) {
        st->_errno = EILSEQ;
        return ret_len;
    }
    *inc = value;
    return ret_len;
}

inline int dummy_inc_to_ucs4(uint32_t* ucs4, unsigned* ucs4_len, uint32_t inc) {
    if (inc == NO_INC) return -1;
    ucs4[0] = inc;
    *ucs4_len = 4;
    return 4;
}

size_t read_utf8_wchar(generic_iconv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                       uint32_t* inc);
// Writes the shortest form of the value, or nothing: E2BIG when it does not
// fit, no status for a value of 0x80000000 or above, which has no form.
inline int output_utf8_char(generic_iconv_state* st, uint32_t inc, unsigned char* outbuf,
                            size_t outbytesleft) {
    if (inc >= 0x80000000u) return 0;
    unsigned char form[6];
    const int len = static_cast<int>(utf8_bytes::form_length(inc));
    if (len == 1) {
        form[0] = static_cast<unsigned char>(inc);
    } else {
        uint32_t v = inc;
        for (int k = len - 1; k > 0; --k) {
            form[k] = static_cast<unsigned char>(0x80 | (v & 0x3F));
            v >>= 6;
        }
        form[0] = static_cast<unsigned char>(utf8_bytes::LEAD_BITS[len] + v);
    }
    if (static_cast<size_t>(len) > outbytesleft) {
        st->_errno = E2BIG;
        return 0;
    }
    for (int k = 0; k < len; ++k) outbuf[k] = form[k];
    return len;
}
int output_utf8_wchar(generic_iconv_state* st, uint32_t inc, unsigned char* outbuf,
                      size_t outbytesleft);
int dummy_ucs4_to_inc(uint32_t* inc, const uint32_t* ucs4, unsigned ucs4_len);
int init_unicode_udata(void** udata);
}  // namespace hkconv
