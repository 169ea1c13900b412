// UCS-4 in the host's byte order, four bytes a character: the form in which
// glibc's iconv passes characters between the steps of a conversion.
// Internal code: the value itself, so the conversions to and from UCS-4 are
// identities (the UTF-8 unit's). Values from 0x80000000 up are no
// characters: read, they are illegal input; written, they have no form.
#pragma once

#include <cstring>

#include "encodings/encoding_common.h"

extern "C" {
HKCONV_EXPORT extern const encoding_desc ucs4_desc;
}

namespace hkconv {

inline constexpr uint32_t UCS4_LIMIT = 0x80000000u;

// Reads one value: 4 bytes consumed; with EINVAL 0 when fewer than 4 bytes
// are left; with EILSEQ 4 for a value that is no character.
inline size_t read_ucs4_char(generic_iconv_state* st, const unsigned char* inbuf,
                             size_t inbytesleft, uint32_t* inc) {
    HK_ASSERT(st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0);
    if (inbytesleft < 4) {
        st->_errno = EINVAL;
        return 0;
    }
    uint32_t value;
    std::memcpy(&value, inbuf, 4);
    if (value >= UCS4_LIMIT) {
        st->_errno = EILSEQ;
        return 4;
    }
    *inc = value;
    return 4;
}

// Writes the value's 4 bytes, or nothing: E2BIG when they do not fit, no
// status for a value that has no form.
inline int output_ucs4_char(generic_iconv_state* st, uint32_t inc, unsigned char* outbuf,
                            size_t outbytesleft) {
    if (inc >= UCS4_LIMIT) return 0;
    if (outbytesleft < 4) {
        st->_errno = E2BIG;
        return 0;
    }
    std::memcpy(outbuf, &inc, 4);
    return 4;
}

}  // namespace hkconv
