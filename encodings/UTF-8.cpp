// UTF-8 descriptor and operations.
//
// read_char: returns the bytes of the character read (1-6) with its value
// stored; with EILSEQ the length of the invalid sequence (the byte that broke
// it included); with EINVAL 0, nothing consumed, when the input ends inside
// a sequence that is well formed so far. read_wchar takes 4-byte native
// words. output_char writes the shortest form or nothing (E2BIG).
#include "encodings/UTF-8.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace hkconv {
namespace {

constexpr auto utf8_non_id_prefix = std::to_array(GENERIC_NON_ID_UCS4_REPLACE_PREFIX);
constexpr auto utf8_illegal_prefix = std::to_array(GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX);

}  // namespace

extern const uint32_t NON_ID_CHAR[1] = {0xFFFD};

size_t read_utf8_wchar(generic_iconv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                       uint32_t* inc) {
    HK_ASSERT(st != NULL && inbuf != NULL && inbytesleft != 0);
    if (inbytesleft < 4) {
        st->_errno = EINVAL;
        return inbytesleft;
    }
    uint32_t value;
    std::memcpy(&value, inbuf, 4);
    if (value == 0xFFFE || value == 0xFFFF) {
        st->_errno = EILSEQ;
        return 4;
    }
    *inc = value;
    return 4;
}

int output_utf8_wchar(generic_iconv_state* st, uint32_t inc, unsigned char* outbuf,
                      size_t outbytesleft) {
    if (outbytesleft < 4) {
        st->_errno = E2BIG;
        return 0;
    }
    std::memcpy(outbuf, &inc, 4);
    return 4;
}

int dummy_ucs4_to_inc(uint32_t* inc, const uint32_t* ucs4, unsigned ucs4_len) {
    HK_ASSERT(ucs4_len == sizeof(unsigned));
    *inc = ucs4[0];
    return 4;
}

int init_unicode_udata(void** udata) {
    if (*udata == nullptr) {
        void* block = std::malloc(2 * sizeof(uint32_t));
        if (block == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        // A new block's first word starts from zero rather than having bits
        // cleared in memory that was never written.
        static_cast<uint32_t*>(block)[0] = 0;
        *udata = block;
        return 1;
    }
    auto* words = static_cast<uint32_t*>(*udata);
    words[0] &= 0xFFFFF000u;
    return 1;
}

}  // namespace hkconv

extern "C" const encoding_desc utf8_desc = {
    .non_id_chars = hkconv::NON_ID_CHAR,
    .non_id_chars_len = sizeof(hkconv::NON_ID_CHAR),
    .non_id_prefix = hkconv::utf8_non_id_prefix.data(),
    .non_id_prefix_len = sizeof(hkconv::utf8_non_id_prefix),
    .illegal_prefix = hkconv::utf8_illegal_prefix.data(),
    .illegal_prefix_len = sizeof(hkconv::utf8_illegal_prefix),
    .hex_to_int = hkconv::ascii_hex_to_int,
    .init_udata = hkconv::init_unicode_udata,
    .mark_udata = nullptr,
    .rewind_udata = nullptr,
    .read_char = hkconv::read_utf8_char,
    .read_wchar = hkconv::read_utf8_wchar,
    .output_char = hkconv::output_utf8_char,
    .output_wchar = hkconv::output_utf8_wchar,
    .output_reset = nullptr,
    .inc_to_ucs4 = hkconv::dummy_inc_to_ucs4,
    .ucs4_to_inc = hkconv::dummy_ucs4_to_inc,
};
