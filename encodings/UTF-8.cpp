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

constexpr std::array<int8_t, 256> make_lead_table() {
    std::array<int8_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
        if (b <= 0x7F) t[b] = 1;
        else if (b <= 0xC1) t[b] = -2;
        else if (b <= 0xDF) t[b] = 2;
        else if (b <= 0xEF) t[b] = 3;
        else if (b <= 0xF7) t[b] = 4;
        else if (b <= 0xFB) t[b] = 5;
        else if (b <= 0xFD) t[b] = 6;
        else t[b] = -2;
    }
    return t;
}
// Bits of the lead byte that carry value, by sequence length.
constexpr uint8_t lead_mask[7] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
// Smallest value that needs a sequence of this length.
constexpr uint32_t shortest_min[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};

constexpr uint32_t utf8_non_id_prefix[4] = {0x4E, 0x49, 0x2D, 0x2D};
constexpr uint32_t utf8_illegal_prefix[4] = {0x49, 0x4C, 0x2D, 0x2D};

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

extern const std::array<int8_t, 256> number_of_bytes_in_utf8_char = make_lead_table();
extern const uint32_t NON_ID_CHAR[1] = {0xFFFD};

size_t read_utf8_char(generic_iconv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                      uint32_t* inc) {
    HK_ASSERT(st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0);
    const int len = number_of_bytes_in_utf8_char[inbuf[0]];
    if (len < 1 || len > 6) {
        st->_errno = EILSEQ;
        return 1;
    }
    uint32_t value = inbuf[0] & lead_mask[len];
    for (int k = 1; k < len; ++k) {
        if (static_cast<size_t>(k) >= inbytesleft) {
            st->_errno = EINVAL;
            return 0;
        }
        if (!is_continuation(inbuf[k])) {
            st->_errno = EILSEQ;
            return static_cast<size_t>(k) + 1;
        }
        value = (value << 6) | (inbuf[k] & 0x3F);
    }
    const size_t ret_len = static_cast<size_t>(len);
    HK_ASSERT(ret_len);
    // A value that has a shorter form is refused as a whole: accepting
    // overlong forms would let "/" or NUL slip past a UTF-8 check.
    if (value < shortest_min[len]) {
        st->_errno = EILSEQ;
        return ret_len;
    }
    *inc = value;
    return ret_len;
}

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

int output_utf8_char(generic_iconv_state* st, uint32_t inc, unsigned char* outbuf,
                     size_t outbytesleft) {
    if (inc >= 0x80000000u) return 0;
    unsigned char form[6];
    int len = 1;
    while (len < 6 && inc >= shortest_min[len + 1]) ++len;
    if (len == 1) {
        form[0] = static_cast<unsigned char>(inc);
    } else {
        static constexpr uint8_t lead_bits[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
        uint32_t v = inc;
        for (int k = len - 1; k > 0; --k) {
            form[k] = static_cast<unsigned char>(0x80 | (v & 0x3F));
            v >>= 6;
        }
        form[0] = static_cast<unsigned char>(lead_bits[len] + v);
    }
    if (static_cast<size_t>(len) > outbytesleft) {
        st->_errno = E2BIG;
        return 0;
    }
    std::memcpy(outbuf, form, static_cast<size_t>(len));
    return len;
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

int dummy_inc_to_ucs4(uint32_t* ucs4, unsigned* ucs4_len, uint32_t inc) {
    if (inc == NO_INC) return -1;
    ucs4[0] = inc;
    *ucs4_len = 4;
    return 4;
}

int dummy_ucs4_to_inc(uint32_t* inc, const uint32_t* ucs4, unsigned ucs4_len) {
    HK_ASSERT(ucs4_len == sizeof(unsigned));
    *inc = ucs4[0];
    return 4;
}

int ascii_hex_to_int(uint32_t c) {
    if (c >= 0x30 && c <= 0x39) return static_cast<int>(c - 0x30);
    if (c >= 0x41 && c <= 0x46) return static_cast<int>(c - 0x37);
    if (c >= 0x61 && c <= 0x66) return static_cast<int>(c - 0x57);
    return -1;
}

int init_unicode_udata(void** udata) {
    if (*udata == nullptr) {
        void* block = std::malloc(2 * sizeof(uint32_t));
        if (block == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        *udata = block;
    }
    auto* words = static_cast<uint32_t*>(*udata);
    words[0] &= 0xFFFFF000u;
    return 1;
}

}  // namespace hkconv

extern "C" const encoding_desc utf8_desc = {
    .non_id_chars = hkconv::NON_ID_CHAR,
    .non_id_chars_len = 4,
    .non_id_prefix = hkconv::utf8_non_id_prefix,
    .non_id_prefix_len = 16,
    .illegal_prefix = hkconv::utf8_illegal_prefix,
    .illegal_prefix_len = 16,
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
