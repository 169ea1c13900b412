// The records that carry the whole system: the state of one open conversion
// and the descriptor through which the engine drives an encoding, plus the
// engine's entry points.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "generic_iconv/icv_interface.h"

#define HKCONV_EXPORT __attribute__((visibility("default")))

// Internal codes at or above this stand for a composed sequence.
inline constexpr uint32_t PINC_BASE = 0xffff0000u;
// The engine's mark for "nothing read"; never a character.
inline constexpr uint32_t NO_INC = 0xffffffffu;

struct generic_iconv_state;

// One row of a composition table: a sequence of UCS-4 values and the
// private internal code that stands for it.
struct comp_entry {
    uint32_t ucs4[4];
    unsigned len;
    unsigned pinc;
};

// The transliteration library's one function: fills out (room for 11 values)
// and *out_len (bytes); nonzero when it transliterated the character.
using translit_fn_t = int (*)(uint32_t* out, unsigned* out_len, const uint32_t* ucs4,
                              unsigned ucs4_len);

// Descriptor operations. Input and output are bytes; lengths of UCS-4 strings
// are in bytes, four per value.
using read_char_fn = size_t (*)(generic_iconv_state* st, const unsigned char* inbuf,
                                size_t inbytesleft, uint32_t* inc);
using output_char_fn = int (*)(generic_iconv_state* st, uint32_t inc, unsigned char* outbuf,
                               size_t outbytesleft);

struct encoding_desc {
    const uint32_t* non_id_chars;
    unsigned non_id_chars_len;
    const uint32_t* non_id_prefix;
    unsigned non_id_prefix_len;
    const uint32_t* illegal_prefix;
    unsigned illegal_prefix_len;
    int (*hex_to_int)(uint32_t c);
    int (*init_udata)(void** udata);
    void (*mark_udata)(void* udata);
    void (*rewind_udata)(void* udata);
    read_char_fn read_char;
    read_char_fn read_wchar;
    output_char_fn output_char;
    output_char_fn output_wchar;
    size_t (*output_reset)(generic_iconv_state* st, unsigned char* outbuf, size_t outbytesleft);
    int (*inc_to_ucs4)(uint32_t* ucs4, unsigned* ucs4_len, uint32_t inc);
    int (*ucs4_to_inc)(uint32_t* inc, const uint32_t* ucs4, unsigned ucs4_len);
};

struct generic_iconv_state {
    int _errno;
    unsigned flags;
    unsigned num_non_identical;
    int from_wchar;
    int to_wchar;
    const encoding_desc* from_enc;
    const encoding_desc* to_enc;
    translit_fn_t translit_fn;
    void* from_enc_udata;
    void* to_enc_udata;
    void* translit_handle;
    int via_iconvstr;
    int comp_decompose;
    const comp_entry* comp_tab;
    unsigned comp_tab_len;
    uint32_t comp_buf[4];
    unsigned comp_buf_len;
    uint32_t hex_buf[6];
    unsigned hex_buf_len;
};

extern "C" {
HKCONV_EXPORT size_t _generic_iconv(generic_iconv_state* st, const char** inbuf,
                                    size_t* inbytesleft, char** outbuf, size_t* outbytesleft);
HKCONV_EXPORT int _generic_iconv_open(generic_iconv_state* st);
HKCONV_EXPORT void _generic_iconv_close(generic_iconv_state* st);

// The module's entry points, of the types its host calls them by.
HKCONV_EXPORT icv_open_t _icv_open;
HKCONV_EXPORT icv_open_attr_t _icv_open_attr;
HKCONV_EXPORT icv_iconv_t _icv_iconv;
HKCONV_EXPORT icv_close_t _icv_close;
HKCONV_EXPORT icv_iconvstr_t _icv_iconvstr;
HKCONV_EXPORT icv_iconvctl_t _icv_iconvctl;

HKCONV_EXPORT extern const int _lib_version;
}

// Engine internals, hidden from the shared object but visible to the tests.
namespace hkconv {
inline constexpr size_t INC_BUF_VALUES = 128;

void generic_output_str(generic_iconv_state* st, const uint32_t* incs, size_t nbytes,
                        unsigned char** outbuf, size_t* outbytesleft);
void incs_to_incs(generic_iconv_state* st, uint32_t* out, size_t* out_len, const uint32_t* incs,
                  size_t nbytes);
// False (EILSEQ) when GEN_NON_ID_STOP leaves the character unconverted.
bool process_non_identical(generic_iconv_state* st, uint32_t* buf, size_t* buf_len,
                           const unsigned char* inbuf, size_t nbytes, const uint32_t* ucs4,
                           unsigned ucs4_len);
void replace_with_hex_string(generic_iconv_state* st, uint32_t* buf, size_t* buf_len,
                             const unsigned char* inbuf, size_t nbytes, int non_identical);
size_t generic_read_compose_char(generic_iconv_state* st, const unsigned char* inbuf,
                                 size_t inbytesleft, uint32_t* inc);
enum class compose_result { none, prefix, complete };
// Matches the held attempt against the table; on a complete match stores the
// entry's private code at *inc.
compose_result compose_match(const comp_entry* comp_tab, unsigned comp_len, const uint32_t* buf,
                             unsigned buf_len, uint32_t* inc);
// The range of values that begin a sequence of the state's composition
// table (when it composes), so that most characters are let through without
// a search; and the range of the values that may follow a start within a
// sequence, so that a start followed by any other value is known at once
// to begin none.
struct sequence_starts {
    uint32_t lo = NO_INC;
    uint32_t hi = 0;
    uint32_t follow_lo = NO_INC;
    uint32_t follow_hi = 0;
    explicit sequence_starts(const generic_iconv_state* st) {
        if (st->comp_tab != nullptr && st->comp_decompose == 0)
            *this = sequence_starts(st->comp_tab, st->comp_tab_len);
    }
    // Those of a composing table; constant for a constant table, so that a
    // module can find its own table's once, when it is built.
    constexpr sequence_starts(const comp_entry* comp_tab, unsigned comp_tab_len) {
        for (unsigned i = 0; i < comp_tab_len; ++i) {
            const comp_entry& e = comp_tab[i];
            lo = std::min(lo, e.ucs4[0]);
            hi = std::max(hi, e.ucs4[0]);
            // A sequence of one value is complete at its start: whatever
            // follows, the start is never an ordinary character.
            follow_lo = std::min(follow_lo, e.len >= 2 ? e.ucs4[1] : 0);
            follow_hi = std::max(follow_hi, e.len >= 2 ? e.ucs4[1] : NO_INC);
        }
    }
    bool may_begin(uint32_t c) const { return c >= lo && c <= hi; }
    bool may_follow(uint32_t c) const { return c >= follow_lo && c <= follow_hi; }
    bool none() const { return lo > hi; }
};
int toDecml(int i0, int i1);

// The hex escape prefixes "IL--" and "NI--" as UCS-4 values, with which the
// engine writes escapes; each encoding keeps copies of them in its
// descriptor, with which escapes in its input are read back.
inline constexpr uint32_t GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX[4] = {
    ICV_ILLEGAL_ESCAPE_PREFIX[0], ICV_ILLEGAL_ESCAPE_PREFIX[1], ICV_ILLEGAL_ESCAPE_PREFIX[2],
    ICV_ILLEGAL_ESCAPE_PREFIX[3]};
inline constexpr uint32_t GENERIC_NON_ID_UCS4_REPLACE_PREFIX[4] = {
    ICV_NON_ID_ESCAPE_PREFIX[0], ICV_NON_ID_ESCAPE_PREFIX[1], ICV_NON_ID_ESCAPE_PREFIX[2],
    ICV_NON_ID_ESCAPE_PREFIX[3]};
static_assert(sizeof(ICV_ILLEGAL_ESCAPE_PREFIX) == 5 && sizeof(ICV_NON_ID_ESCAPE_PREFIX) == 5);
extern const char GENERIC_HEX_DIGITS[17];
// Path of the transliteration library, compiled into each module build.
extern const char translit_library_path[];
}  // namespace hkconv
