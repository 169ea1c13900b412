// BIG5-HKSCS descriptor and operations.
//
// Internal code: one byte 0x00-0x7F is its own value; a double-byte
// character is lead * 256 + trail; the four composed characters 8862, 8864,
// 88A3, 88A5 read as the private codes 0xffff0002, 0xffff0003, 0xffff0000,
// 0xffff0001.
//
// read_char: 1 or 2 with the code stored; EILSEQ with 1 for a byte that
// cannot begin a character (0x80, 0xFF), with 2 for a lead byte followed by a
// non-trail byte (both bytes are the invalid sequence); EINVAL with 0 when the
// input ends after a lead byte. read_wchar takes 4-byte dense wide characters
// of the zh_HK.BIG5HK locale. output_char writes the code's bytes whole, or
// nothing with E2BIG. ucs4_to_inc: 4, or 0 when BIG5-HKSCS has no
// counterpart; inc_to_ucs4: 4, or 0 when the Big5 code has no row.
//
// Private codes other than the four have no Big5 form: ucs4_to_inc treats
// them as characters without a counterpart, and the writers write nothing
// for them and return 0 without a status.
#include "encodings/BIG5-HKSCS2008.h"

#include <array>
#include <cstring>

// The wide-character operations forward to the locale's dense-code
// functions, defined with the modules (modules/zh_HK.BIG5HK.cpp).
#include "encodings/BIG5-HKSCS2008_dense.h"

namespace hkconv {
namespace {

constexpr auto big5hk_non_id_prefix = std::to_array(GENERIC_NON_ID_UCS4_REPLACE_PREFIX);
constexpr auto big5hk_illegal_prefix = std::to_array(GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX);

}  // namespace

extern const uint32_t GENERIC_UCS4_NON_ID_CHARS[1] = {0x3F};

int binsearch(uint32_t key, const code_pair* table, int rows) {
    int hi = rows - 1;
    int lo = 0;
    if (hi < 0) return -1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        if (key < table[mid].key) hi = mid - 1;
        else if (key > table[mid].key) lo = mid + 1;
        else return mid;
    }
    return -1;
}

int find_row(uint32_t key, const code_pair* table, int rows) {
    return find_row_inline(key, table, rows);
}

// The assertion's text is kept as it has always read, precedence and all;
// the compiler's advice on parentheses is silenced for it alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wparentheses"
size_t big5hk2008_to_ucs4(const unsigned char* mb, size_t len, uint32_t* ucs4) {
    HK_ASSERT(mb && (len == 1 && *mb < MSB) || len == 2 || (len == 4 && *mb >= MSB));
    if (len == 1) {
        *ucs4 = mb[0];
        return 1;
    }
    const int row =
        find_row(mb[0] * 256u + mb[1], big5hk2008_unicode_tab, big5hk2008_unicode_tab_rows);
    if (row < 0) return 0;
    *ucs4 = big5hk2008_unicode_tab[row].value;
    return len;
}
#pragma GCC diagnostic pop

int big5hk2008_to_wc(wchar_t* wc, const unsigned char* mb, size_t len) {
    return __mbtowc_dense_big5hk(nullptr, wc, reinterpret_cast<const char*>(mb), len);
}

int wc_to_big5hk(unsigned char* mb, wchar_t wc) {
    return __wctomb_dense_big5hk(nullptr, reinterpret_cast<char*>(mb), wc);
}

size_t read_big5hk2008_wchar(generic_iconv_state* st, const unsigned char* inbuf,
                             size_t inbytesleft, uint32_t* inc) {
    HK_ASSERT(st != NULL && inbuf != NULL && inbytesleft != 0);
    if (inbytesleft < 4) {
        st->_errno = EINVAL;
        return 0;
    }
    uint32_t word;
    std::memcpy(&word, inbuf, 4);
    if (word == 0) {
        *inc = 0;
        return 4;
    }
    unsigned char mb[4];
    const int len = wc_to_big5hk(mb, static_cast<wchar_t>(word));
    if (len <= 0) {
        st->_errno = EILSEQ;
        return 4;
    }
    mb_to_inc(mb, static_cast<size_t>(len), inc);
    return 4;
}

int output_big5hk2008_wchar(generic_iconv_state* st, uint32_t inc, unsigned char* outbuf,
                            size_t outbytesleft) {
    if (outbytesleft < 4) {
        st->_errno = E2BIG;
        return 0;
    }
    uint32_t code = inc;
    if (!private_to_big5(&code)) return 0;
    unsigned char mb[4];
    size_t len;
    inc_to_mb(mb, &len, code);
    // Only a code whose bytes form exactly one dense character has a wide
    // form; 0x4142 would otherwise come out as the "A" alone. The status of
    // a write lives in the state, so the dense code's EILSEQ is not left in
    // errno.
    wchar_t wc = 0;
    const int saved_errno = errno;
    const int used = big5hk2008_to_wc(&wc, mb, len);
    errno = saved_errno;
    const bool whole = used == static_cast<int>(len) || (used == 0 && len == 1);
    if (!whole) return 0;
    const uint32_t word = static_cast<uint32_t>(wc);
    std::memcpy(outbuf, &word, 4);
    return 4;
}

int big5hk2008_inc_to_ucs4(uint32_t* ucs4, unsigned* ucs4_len, uint32_t inc) {
    uint32_t value = inc;
    if (inc < PINC_BASE) {
        unsigned char mb[4];
        size_t len;
        inc_to_mb(mb, &len, inc);
        if (big5hk2008_to_ucs4(mb, len, &value) == 0) return 0;
    }
    ucs4[0] = value;
    *ucs4_len = 4;
    return 4;
}

}  // namespace hkconv

extern "C" constexpr code_pair pinc_hkscs2008_tab[PINC_ROWS] = {
    {0xffff0000, 0x88A3},
    {0xffff0001, 0x88A5},
    {0xffff0002, 0x8862},
    {0xffff0003, 0x8864},
};

extern "C" constexpr code_pair hkscs2008_pinc_tab[PINC_ROWS] = {
    {0x8862, 0xffff0002},
    {0x8864, 0xffff0003},
    {0x88A3, 0xffff0000},
    {0x88A5, 0xffff0001},
};

namespace {
constexpr bool keys_ascending(const code_pair* table, int rows) {
    for (int i = 1; i < rows; ++i)
        if (table[i - 1].key >= table[i].key) return false;
    return true;
}

// The two tables are each other's inverse.
constexpr bool private_tables_inverse() {
    for (const code_pair& p : pinc_hkscs2008_tab) {
        bool found = false;
        for (const code_pair& q : hkscs2008_pinc_tab) found |= q.key == p.value && q.value == p.key;
        if (!found) return false;
    }
    return true;
}
}  // namespace

static_assert(keys_ascending(pinc_hkscs2008_tab, PINC_ROWS));
static_assert(keys_ascending(hkscs2008_pinc_tab, PINC_ROWS));
static_assert(private_tables_inverse());

extern "C" const encoding_desc big5hk2008_desc = {
    .non_id_chars = hkconv::GENERIC_UCS4_NON_ID_CHARS,
    .non_id_chars_len = sizeof(hkconv::GENERIC_UCS4_NON_ID_CHARS),
    .non_id_prefix = hkconv::big5hk_non_id_prefix.data(),
    .non_id_prefix_len = sizeof(hkconv::big5hk_non_id_prefix),
    .illegal_prefix = hkconv::big5hk_illegal_prefix.data(),
    .illegal_prefix_len = sizeof(hkconv::big5hk_illegal_prefix),
    .hex_to_int = hkconv::ascii_hex_to_int,
    .init_udata = nullptr,
    .mark_udata = nullptr,
    .rewind_udata = nullptr,
    .read_char = hkconv::read_big5hk2008_char,
    .read_wchar = hkconv::read_big5hk2008_wchar,
    .output_char = hkconv::output_big5hk2008_char,
    .output_wchar = hkconv::output_big5hk2008_wchar,
    .output_reset = nullptr,
    .inc_to_ucs4 = hkconv::big5hk2008_inc_to_ucs4,
    .ucs4_to_inc = hkconv::ucs4_to_big5hk2008_inc,
};
