// The generic conversion engine: the converting loop and its writer,
// composition of letter-plus-mark sequences, illegal and non-identical
// characters, restoring hex escapes, reset, and the engine's open and close.
//
// Every character is read, mapped through UCS-4 and written as one
// all-or-nothing string; the caller's four variables are brought up to date
// after every character, so each return says exactly what was consumed and
// written. Characters held between calls (a composition attempt, a partly
// matched escape) always come out before whatever follows them in the input,
// so the output never depends on how the input is split into calls.
#include "generic_iconv/generic_iconv.h"

#include <dlfcn.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UTF-8.h"
#include "encodings/encoding_common.h"

namespace hkconv {

extern const uint32_t GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX[4] = {0x49, 0x4C, 0x2D, 0x2D};
extern const uint32_t GENERIC_NON_ID_UCS4_REPLACE_PREFIX[4] = {0x4E, 0x49, 0x2D, 0x2D};
extern const char GENERIC_HEX_DIGITS[17] = "0123456789ABCDEF";

namespace {

constexpr unsigned RESTORE_BITS = GEN_ILLEGAL_RESTORE_HEX | GEN_NON_ID_RESTORE_HEX;
constexpr unsigned TRANSLIT_VALUES = 11;

size_t read_source_char(generic_iconv_state* st, const unsigned char* in, size_t left,
                        uint32_t* inc) {
    return st->from_wchar ? st->from_enc->read_wchar(st, in, left, inc)
                          : st->from_enc->read_char(st, in, left, inc);
}

// The operations the hot path needs, reached through the state's descriptors.
struct descriptor_ops {
    static constexpr bool plain_runs = false;
    static size_t read(generic_iconv_state* st, const unsigned char* in, size_t left,
                       uint32_t* inc) {
        return read_source_char(st, in, left, inc);
    }
    static int inc_to_ucs4(generic_iconv_state* st, uint32_t* ucs4, unsigned* len, uint32_t inc) {
        return st->from_enc->inc_to_ucs4(ucs4, len, inc);
    }
    static int ucs4_to_inc(generic_iconv_state* st, uint32_t* inc, const uint32_t* ucs4,
                           unsigned len) {
        return st->to_enc->ucs4_to_inc(inc, ucs4, len);
    }
    static int output(generic_iconv_state* st, uint32_t v, unsigned char* out, size_t left) {
        return st->to_wchar ? st->to_enc->output_wchar(st, v, out, left)
                            : st->to_enc->output_char(st, v, out, left);
    }
    static void mark_source(generic_iconv_state* st) {
        if (st->from_enc->mark_udata) st->from_enc->mark_udata(st->from_enc_udata);
    }
    static void rewind_source(generic_iconv_state* st) {
        if (st->from_enc->rewind_udata) st->from_enc->rewind_udata(st->from_enc_udata);
    }
    static void mark_target(generic_iconv_state* st) {
        if (st->to_enc->mark_udata) st->to_enc->mark_udata(st->to_enc_udata);
    }
    static void rewind_target(generic_iconv_state* st) {
        if (st->to_enc->rewind_udata) st->to_enc->rewind_udata(st->to_enc_udata);
    }
};

// The same operations for a conversion that joins the module's own UTF-8
// and BIG5-HKSCS descriptors, called directly so that the compiler can
// inline them. Neither descriptor has hooks, and both map ASCII to itself,
// which lets the loop convert runs of plain characters at once.
struct utf8_to_big5hk2008_ops {
    static constexpr bool plain_runs = true;
    static bool applies(const generic_iconv_state* st) {
        return st->from_enc == &utf8_desc && st->to_enc == &big5hk2008_desc && !st->from_wchar &&
               !st->to_wchar;
    }
    static size_t read(generic_iconv_state* st, const unsigned char* in, size_t left,
                       uint32_t* inc) {
        return read_utf8_char(st, in, left, inc);
    }
    static int inc_to_ucs4(generic_iconv_state*, uint32_t* ucs4, unsigned* len, uint32_t inc) {
        return dummy_inc_to_ucs4(ucs4, len, inc);
    }
    static int ucs4_to_inc(generic_iconv_state*, uint32_t* inc, const uint32_t* ucs4,
                           unsigned len) {
        return ucs4_to_big5hk2008_inc(inc, ucs4, len);
    }
    static int output(generic_iconv_state* st, uint32_t v, unsigned char* out, size_t left) {
        return output_big5hk2008_char(st, v, out, left);
    }
    // Characters mapped together by map_plain: at most, and best for the
    // vector operations in use; at most how many bytes a mapped character
    // outside ASCII writes per byte it reads.
    static constexpr size_t plain_window = BATCH_VALUES;
    static size_t window_limit() {
        return std::min(plain_window, active_vector_ops().search_window);
    }
    // Blocks of characters converted at once by the vector operations in
    // use, where they have such a step (the direct-lookup build).
    static auto plain_blocks() { return active_vector_ops().convert_plain_blocks; }
    static constexpr size_t plain_growth = 1;
    // Target codes of the leading characters that have one, UTF-8 codes
    // being UCS-4 values: how many of the n do.
    static size_t map_plain(uint32_t* codes, const uint32_t* values, size_t n) {
        return ucs4_to_big5hk2008_incs(codes, values, n);
    }
    // Writes a code that map_plain gave, as output_char would, with the
    // room known to be there: every such code is a double-byte Big5 code.
    static size_t write_plain(generic_iconv_state*, uint32_t code, unsigned char* out) {
        out[0] = static_cast<unsigned char>(code >> 8);
        out[1] = static_cast<unsigned char>(code);
        return 2;
    }
    static void mark_source(generic_iconv_state*) {}
    static void rewind_source(generic_iconv_state*) {}
    static void mark_target(generic_iconv_state*) {}
    static void rewind_target(generic_iconv_state*) {}
};

// The same for the other direction, BIG5-HKSCS to UTF-8 with the module's
// own descriptors. The four composed characters read as private codes,
// which have no row, so plain runs stop at them and the character step
// writes their sequences.
struct big5hk2008_to_utf8_ops {
    static constexpr bool plain_runs = true;
    static bool applies(const generic_iconv_state* st) {
        return st->from_enc == &big5hk2008_desc && st->to_enc == &utf8_desc && !st->from_wchar &&
               !st->to_wchar;
    }
    static size_t read(generic_iconv_state* st, const unsigned char* in, size_t left,
                       uint32_t* inc) {
        return read_big5hk2008_char(st, in, left, inc);
    }
    static int inc_to_ucs4(generic_iconv_state*, uint32_t* ucs4, unsigned* len, uint32_t inc) {
        return big5hk2008_inc_to_ucs4(ucs4, len, inc);
    }
    static int ucs4_to_inc(generic_iconv_state*, uint32_t* inc, const uint32_t* ucs4,
                           unsigned len) {
        return dummy_ucs4_to_inc(inc, ucs4, len);
    }
    static int output(generic_iconv_state* st, uint32_t v, unsigned char* out, size_t left) {
        return output_utf8_char(st, v, out, left);
    }
    // A double-byte code becomes a character of at most four UTF-8 bytes.
    static constexpr size_t plain_window = REVERSE_BATCH_VALUES;
    static size_t window_limit() { return plain_window; }
    static constexpr size_t plain_growth = 2;
    static size_t map_plain(uint32_t* codes, const uint32_t* values, size_t n) {
        return big5hk2008_incs_to_ucs4s(codes, values, n);
    }
    static size_t write_plain(generic_iconv_state* st, uint32_t code, unsigned char* out) {
        return static_cast<size_t>(output_utf8_char(st, code, out, 4));
    }
    static void mark_source(generic_iconv_state*) {}
    static void rewind_source(generic_iconv_state*) {}
    static void mark_target(generic_iconv_state*) {}
    static void rewind_target(generic_iconv_state*) {}
};

template <class Ops>
void output_str(generic_iconv_state* st, const uint32_t* incs, size_t nbytes,
                unsigned char** outbuf, size_t* outbytesleft) {
    Ops::mark_target(st);
    unsigned char* const saved_out = *outbuf;
    const size_t saved_left = *outbytesleft;
    const bool decompose = st->comp_tab != nullptr && st->comp_decompose == 1;

    auto put = [&](uint32_t v) {
        const int n = Ops::output(st, v, *outbuf, *outbytesleft);
        if (n <= 0) return false;
        *outbuf += n;
        *outbytesleft -= static_cast<size_t>(n);
        return true;
    };
    auto put_decomposed = [&](uint32_t v) {
        for (unsigned i = 0; i < st->comp_tab_len; ++i) {
            const comp_entry& e = st->comp_tab[i];
            if (e.pinc != v) continue;
            for (unsigned k = 0; k < e.len; ++k)
                if (!put(e.ucs4[k])) return false;
            return true;
        }
        return true;  // a private code without an entry writes nothing
    };

    for (size_t i = 0; i < nbytes / 4; ++i) {
        const uint32_t v = incs[i];
        const bool ok = (v >= PINC_BASE && decompose) ? put_decomposed(v) : put(v);
        if (!ok) {
            *outbuf = saved_out;
            *outbytesleft = saved_left;
            Ops::rewind_target(st);
            return;
        }
    }
}

}  // namespace

void generic_output_str(generic_iconv_state* st, const uint32_t* incs, size_t nbytes,
                        unsigned char** outbuf, size_t* outbytesleft) {
    output_str<descriptor_ops>(st, incs, nbytes, outbuf, outbytesleft);
}

void incs_to_incs(generic_iconv_state* st, uint32_t* out, size_t* out_len, const uint32_t* incs,
                  size_t nbytes) {
    uint32_t* place = out;
    for (size_t i = 0; i < nbytes / 4; ++i) {
        uint32_t ucs4[4];
        unsigned ucs4_len = 0;
        int ret_len = st->from_enc->inc_to_ucs4(ucs4, &ucs4_len, incs[i]);
        HK_ASSERT(ret_len > 0);
        ret_len = st->to_enc->ucs4_to_inc(place, ucs4, ucs4_len);
        HK_ASSERT(ret_len > 0);
        place += static_cast<unsigned>(ret_len) / 4;
    }
    *out_len = static_cast<size_t>(place - out) * 4;
}

void replace_with_hex_string(generic_iconv_state* st, uint32_t* buf, size_t* buf_len,
                             const unsigned char* inbuf, size_t nbytes, int non_identical) {
    const uint32_t* ucs4_prefix =
        non_identical ? GENERIC_NON_ID_UCS4_REPLACE_PREFIX : GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX;
    HK_ASSERT(nbytes * 6 <= INC_BUF_VALUES);
    auto to_inc = [st](uint32_t* place, uint32_t ucs4) {
        const int len = st->to_enc->ucs4_to_inc(place, &ucs4, 4);
        HK_ASSERT(len == sizeof(unsigned));
    };
    uint32_t prefix[4];
    for (int i = 0; i < 4; ++i) to_inc(&prefix[i], ucs4_prefix[i]);

    uint32_t* place = buf;
    for (size_t i = 0; i < nbytes; ++i) {
        std::memcpy(place, prefix, sizeof prefix);
        to_inc(place + 4, static_cast<uint32_t>(GENERIC_HEX_DIGITS[inbuf[i] >> 4]));
        to_inc(place + 5, static_cast<uint32_t>(GENERIC_HEX_DIGITS[inbuf[i] & 0xF]));
        place += 6;
    }
    *buf_len = static_cast<size_t>(place - buf) * 4;
}

namespace {

// The target's replacement characters, taken as UCS-4 and converted.
void produce_replacement_ucs4(generic_iconv_state* st, uint32_t* buf, size_t* buf_len) {
    const encoding_desc* to = st->to_enc;
    for (unsigned i = 0; i < to->non_id_chars_len / 4; ++i)
        to->ucs4_to_inc(&buf[i], &to->non_id_chars[i], 4);
    *buf_len = to->non_id_chars_len;
}

// Transliterates into buf; false when the library declines or its result
// cannot be taken whole (too long, a partial value, a value without a
// target form), so that the default replacement stands instead.
bool transliterate_into(generic_iconv_state* st, uint32_t* buf, size_t* buf_len,
                        const uint32_t* ucs4, unsigned ucs4_len) {
    uint32_t out[TRANSLIT_VALUES];
    unsigned out_len = 0;
    if (st->translit_fn(out, &out_len, ucs4, ucs4_len) == 0) return false;
    // The function is not told the array's size: a length it cannot have
    // written within the array, or one that splits a value, is refused.
    if (out_len > sizeof out || out_len % 4 != 0) return false;
    *buf_len = out_len;
    if (out_len == 0) return true;

    const uint32_t* from = out;
    uint32_t* place = buf;
    unsigned left = out_len;
    while (left > 0) {
        const int c = st->to_enc->ucs4_to_inc(place, from, left);
        if (c <= 0) return false;
        const unsigned used = static_cast<unsigned>(c) > left ? left : static_cast<unsigned>(c);
        from += used / 4;
        ++place;
        left -= used;
    }
    *buf_len = static_cast<size_t>(place - buf) * 4;
    return true;
}

}  // namespace

void process_non_identical(generic_iconv_state* st, uint32_t* buf, size_t* buf_len,
                           const unsigned char* inbuf, size_t nbytes, const uint32_t* ucs4,
                           unsigned ucs4_len) {
    *buf_len = 0;
    st->num_non_identical += static_cast<unsigned>(nbytes);
    if (st->flags & GEN_NON_ID_DISCARD) return;
    if (st->flags & GEN_NON_ID_REPLACE_HEX) {
        replace_with_hex_string(st, buf, buf_len, inbuf, nbytes, 1);
        return;
    }
    if ((st->flags & GEN_NON_ID_TRANSLIT) && st->translit_fn != nullptr && ucs4_len != 0 &&
        transliterate_into(st, buf, buf_len, ucs4, ucs4_len))
        return;
    const encoding_desc* to = st->to_enc;
    std::memcpy(buf, to->non_id_chars, to->non_id_chars_len);
    *buf_len = to->non_id_chars_len;
}

namespace {

// Illegal input, or a character without a UCS-4 value: true when a behaviour
// bit handled it (status cleared, buf filled), false with the status left.
bool handle_illegal(generic_iconv_state* st, uint32_t* buf, size_t* buf_len,
                    const unsigned char* inbuf, size_t nbytes) {
    *buf_len = 0;
    if (st->flags & GEN_ILLEGAL_DISCARD) {
    } else if (st->flags & GEN_ILLEGAL_REPLACE_CHAR) {
        produce_replacement_ucs4(st, buf, buf_len);
    } else if (st->flags & GEN_ILLEGAL_REPLACE_HEX) {
        replace_with_hex_string(st, buf, buf_len, inbuf, nbytes, 0);
    } else {
        return false;
    }
    st->_errno = 0;
    return true;
}

}  // namespace

compose_result compose_match(const comp_entry* comp_tab, unsigned comp_len, const uint32_t* buf,
                             unsigned buf_len, uint32_t* inc) {
    HK_ASSERT(buf_len && comp_len && inc);
    for (unsigned i = 0; i < comp_len; ++i) {
        const comp_entry& e = comp_tab[i];
        if (e.len < buf_len) continue;
        if (std::memcmp(e.ucs4, buf, buf_len * sizeof(uint32_t)) != 0) continue;
        if (e.len == buf_len) {
            *inc = e.pinc;
            return compose_result::complete;
        }
        return compose_result::prefix;
    }
    return compose_result::none;
}

namespace {

// The range of values that begin a sequence of the table, so that most
// characters are let through without a search.
struct sequence_starts {
    uint32_t lo = NO_INC;
    uint32_t hi = 0;
    explicit sequence_starts(const generic_iconv_state* st) {
        if (st->comp_tab == nullptr || st->comp_decompose != 0) return;
        for (unsigned i = 0; i < st->comp_tab_len; ++i) {
            if (st->comp_tab[i].ucs4[0] < lo) lo = st->comp_tab[i].ucs4[0];
            if (st->comp_tab[i].ucs4[0] > hi) hi = st->comp_tab[i].ucs4[0];
        }
    }
    bool may_begin(uint32_t c) const { return c >= lo && c <= hi; }
};

// Reads one character, reading ahead while the characters may begin a
// sequence of the composition table. An attempt is the values held from
// earlier calls followed by the characters read now. When it breaks, its
// first value is delivered alone and the rest are read (or examined) again:
// a held first value is delivered with 0 bytes consumed, the values held
// after it stay held.
template <class Ops>
size_t read_compose(generic_iconv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                    uint32_t* inc, const sequence_starts& starts) {
    const unsigned held = st->comp_buf_len;
    const unsigned max_len = sizeof st->comp_buf / sizeof st->comp_buf[0];
    size_t consumed = 0;
    size_t first_len = 0;

    auto deliver_first = [&]() -> size_t {
        *inc = st->comp_buf[0];
        if (held == 0) {
            st->comp_buf_len = 0;
            return first_len;
        }
        std::memmove(st->comp_buf, st->comp_buf + 1, (held - 1) * sizeof(uint32_t));
        st->comp_buf_len = held - 1;
        return 0;
    };
    auto hold = [&]() -> size_t {
        Ops::mark_source(st);
        return consumed;
    };

    for (;;) {
        uint32_t c = NO_INC;
        const size_t n = Ops::read(st, inbuf + consumed, inbytesleft - consumed, &c);
        if (st->_errno != 0) {
            // The attempt's very first character: report as an ordinary read would.
            if (st->comp_buf_len == 0) return n;
            if (st->_errno == EINVAL && !st->via_iconvstr) {
                // A character cut off by the end of the input may still
                // complete the sequence: hold what is read and let the call
                // end at the cut-off character.
                if (consumed == 0) return 0;
                st->_errno = 0;
                return hold();
            }
            st->_errno = 0;
            return deliver_first();
        }
        if (st->comp_buf_len == 0 && !starts.may_begin(c)) {
            *inc = c;
            return n;
        }
        if (consumed == 0) first_len = n;
        consumed += n;
        HK_ASSERT_IN(st->comp_buf_len < max_len, "generic_read_compose_char");
        st->comp_buf[st->comp_buf_len++] = c;

        uint32_t pinc = NO_INC;
        switch (compose_match(st->comp_tab, st->comp_tab_len, st->comp_buf, st->comp_buf_len,
                              &pinc)) {
        case compose_result::complete:
            st->comp_buf_len = 0;
            *inc = pinc;
            return consumed;
        case compose_result::none:
            return deliver_first();
        case compose_result::prefix:
            if (consumed == inbytesleft) return hold();
            break;
        }
    }
}

}  // namespace

size_t generic_read_compose_char(generic_iconv_state* st, const unsigned char* inbuf,
                                 size_t inbytesleft, uint32_t* inc) {
    return read_compose<descriptor_ops>(st, inbuf, inbytesleft, inc, sequence_starts(st));
}

int toDecml(int i0, int i1) {
    HK_ASSERT(i0 != -1 && i1 != -1);
    return i0 * 16 + i1;
}

namespace {

enum class escape_match { complete, cut_off, broken };
enum class escape_outcome { restored, held, given_up, failed };

// The prefix of an enabled escape kind that begins with c, or null.
const uint32_t* escape_prefix(const generic_iconv_state* st, uint32_t c) {
    const encoding_desc* from = st->from_enc;
    const uint32_t* prefix = nullptr;
    if ((st->flags & GEN_NON_ID_RESTORE_HEX) && c == from->non_id_prefix[0])
        prefix = from->non_id_prefix;
    if ((st->flags & GEN_ILLEGAL_RESTORE_HEX) && c == from->illegal_prefix[0])
        prefix = from->illegal_prefix;
    return prefix;
}

bool fits_escape(const generic_iconv_state* st, const uint32_t* prefix, unsigned place,
                 uint32_t c) {
    return place < 4 ? c == prefix[place] : st->from_enc->hex_to_int(c) != -1;
}

// Matches an escape over the held characters and then the input at *in,
// appending what fits to hex_buf and moving *in and *left past it.
escape_match match_escape(generic_iconv_state* st, const unsigned char** in, size_t* left) {
    const uint32_t* prefix = st->hex_buf_len ? escape_prefix(st, st->hex_buf[0]) : nullptr;
    // Held characters are checked again: the restore bits may have changed.
    for (unsigned p = 0; p < st->hex_buf_len; ++p)
        if (prefix == nullptr || !fits_escape(st, prefix, p, st->hex_buf[p]))
            return escape_match::broken;
    while (st->hex_buf_len < 6) {
        if (*left == 0) return escape_match::cut_off;
        uint32_t c = NO_INC;
        const size_t n = read_source_char(st, *in, *left, &c);
        if (st->_errno != 0 || n == 0) {
            st->_errno = 0;
            return escape_match::broken;
        }
        if (st->hex_buf_len == 0) prefix = escape_prefix(st, c);
        if (prefix == nullptr || !fits_escape(st, prefix, st->hex_buf_len, c))
            return escape_match::broken;
        st->hex_buf[st->hex_buf_len++] = c;
        *in += n;
        *left -= n;
    }
    return escape_match::complete;
}

// Writes source characters held by the engine as ordinary text, all or
// nothing; false (E2BIG) when they do not fit.
bool write_held_text(generic_iconv_state* st, const uint32_t* held, unsigned count,
                     uint32_t* buf, unsigned char** outbuf, size_t* outbytesleft) {
    size_t nbytes = count * 4;
    if (st->from_enc == st->to_enc) {
        generic_output_str(st, held, nbytes, outbuf, outbytesleft);
    } else {
        incs_to_incs(st, buf, &nbytes, held, nbytes);
        generic_output_str(st, buf, nbytes, outbuf, outbytesleft);
    }
    return st->_errno == 0;
}

// The escape matching at the start of a character. A broken match writes
// held characters as text the way one call over the whole input would: the
// first held one and those after it up to the next held character that
// could begin an escape, which then begins a new match.
escape_outcome restore_hex_escape(generic_iconv_state* st, const unsigned char** inbuf,
                                  size_t* inbytesleft, unsigned char** outbuf,
                                  size_t* outbytesleft, uint32_t* buf) {
    const encoding_desc* from = st->from_enc;
    for (;;) {
        const unsigned held = st->hex_buf_len;
        const unsigned char* in = *inbuf;
        size_t left = *inbytesleft;
        switch (match_escape(st, &in, &left)) {
        case escape_match::complete: {
            if (*outbytesleft == 0) {  // held text written in this step took the room
                st->hex_buf_len = held;
                st->_errno = E2BIG;
                return escape_outcome::failed;
            }
            const int byte = toDecml(from->hex_to_int(st->hex_buf[4]),
                                     from->hex_to_int(st->hex_buf[5]));
            **outbuf = static_cast<unsigned char>(byte);
            ++*outbuf;
            --*outbytesleft;
            *inbuf = in;
            *inbytesleft = left;
            st->hex_buf_len = 0;
            return escape_outcome::restored;
        }
        case escape_match::cut_off:
            *inbuf = in;
            *inbytesleft = left;
            return escape_outcome::held;
        case escape_match::broken:
            break;
        }
        st->hex_buf_len = held;
        if (held > 0) {
            unsigned n = 1;
            while (n < held && escape_prefix(st, st->hex_buf[n]) == nullptr) ++n;
            if (!write_held_text(st, st->hex_buf, n, buf, outbuf, outbytesleft))
                return escape_outcome::failed;
            std::memmove(st->hex_buf, st->hex_buf + n, (held - n) * sizeof(uint32_t));
            st->hex_buf_len = held - n;
        }
        if (from->rewind_udata) from->rewind_udata(st->from_enc_udata);
        st->_errno = 0;
        if (held == 0) return escape_outcome::given_up;
    }
}

// Maps one character that was read without error to target internal codes.
// False when it has no UCS-4 value and no illegal-input bit applies.
template <class Ops>
bool map_char(generic_iconv_state* st, uint32_t inc, const unsigned char* in, size_t n,
              uint32_t* buf, size_t* buf_len) {
    if (st->from_enc == st->to_enc) {
        buf[0] = inc;
        *buf_len = 4;
        return true;
    }
    uint32_t ucs4[4];
    unsigned ucs4_len = 0;
    if (Ops::inc_to_ucs4(st, ucs4, &ucs4_len, inc) <= 0) {
        st->_errno = EILSEQ;
        return handle_illegal(st, buf, buf_len, in, n);
    }
    const int r = Ops::ucs4_to_inc(st, buf, ucs4, ucs4_len);
    if (r > 0)
        *buf_len = static_cast<size_t>(r);
    else
        process_non_identical(st, buf, buf_len, in, n, ucs4, ucs4_len);
    return true;
}

// Length of the run of ASCII characters at in (not NUL, when `no_nul`), at
// most max bytes: they convert to themselves. Eight bytes are examined at a
// time; the first byte that ends the run is found from the word's bits
// (little-endian: the lowest byte comes first).
size_t ascii_run_length(const unsigned char* in, size_t max, bool no_nul) {
    constexpr uint64_t high = 0x8080808080808080ull;
    constexpr uint64_t low = 0x0101010101010101ull;
    size_t k = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; k + 8 <= max; k += 8) {
            uint64_t w;
            std::memcpy(&w, in + k, 8);
            // High bits of the bytes that end the run; a false zero can show
            // only above a real one, so the lowest bit set is exact.
            uint64_t stop = w & high;
            if (no_nul) stop |= (w - low) & ~w & high;
            if (stop != 0) return k + static_cast<size_t>(std::countr_zero(stop)) / 8;
        }
    }
    while (k < max && in[k] < 0x80 && !(no_nul && in[k] == 0)) ++k;
    return k;
}

// Copies n bytes; the short runs between characters outside ASCII take two
// overlapping stores of a fixed size instead of a loop, and never a byte
// past the n.
void copy_bytes(unsigned char* out, const unsigned char* in, size_t n) {
    auto copy_ends = [&]<size_t W>() {
        unsigned char head[W];
        unsigned char tail[W];
        std::memcpy(head, in, W);
        std::memcpy(tail, in + n - W, W);
        std::memcpy(out, head, W);
        std::memcpy(out + n - W, tail, W);
    };
    if (n >= 16) {
        std::memcpy(out, in, n);
    } else if (n >= 8) {
        copy_ends.template operator()<8>();
    } else if (n >= 4) {
        copy_ends.template operator()<4>();
    } else if (n >= 2) {
        copy_ends.template operator()<2>();
    } else if (n == 1) {
        out[0] = in[0];
    }
}

// Converts the run of characters at the input that need nothing but their
// mapping: no behaviour bit, composition or escape can touch them, and they
// fit the output. It stops before the first character that needs more,
// which the character step then takes whole.
//
// When each mapping is a table search, the input is taken a window at a
// time: up to Ops::window_limit() characters outside ASCII with the ASCII
// between them, mapped together so that their searches overlap, then
// written in input order. A direct lookup needs no window.
template <class Ops>
void convert_plain_run_by_window(generic_iconv_state* st, const unsigned char** in_pos,
                                 size_t* inbytesleft, unsigned char** out_pos,
                                 size_t* outbytesleft, const sequence_starts& starts) {
    constexpr size_t BATCH_VALUES = Ops::plain_window;
    const unsigned char* in = *in_pos;
    size_t left = *inbytesleft;
    unsigned char* out = *out_pos;
    size_t room = *outbytesleft;
    const bool string_mode = st->via_iconvstr != 0;
    const size_t limit = Ops::window_limit();
    bool stop = false;
    while (!stop && left > 0 && room > 0) {
        uint32_t values[BATCH_VALUES];
        size_t offsets[BATCH_VALUES];
        size_t ends[BATCH_VALUES];
        size_t batch = 0;
        size_t ahead = 0;
        // Nothing beyond the room is looked at: ASCII fills it byte for byte.
        const size_t reach = std::min(left, room);
        while (batch < limit && ahead < reach) {
            if (in[ahead] < 0x80) ahead += ascii_run_length(in + ahead, reach - ahead, string_mode);
            if (ahead == reach) break;
            if (in[ahead] < 0x80) {  // a NUL in string mode
                stop = true;
                break;
            }
            const size_t n = Ops::read(st, in + ahead, left - ahead, &values[batch]);
            if (st->_errno != 0 || starts.may_begin(values[batch])) {
                stop = true;
                break;
            }
            offsets[batch] = ahead;
            ahead += n;
            ends[batch++] = ahead;
        }
        uint32_t codes[BATCH_VALUES];
        const size_t mapped = Ops::map_plain(codes, values, batch);
        if (mapped < batch) stop = true;
        const size_t window = mapped < batch ? offsets[mapped] : ahead;

        // Write the window up to its first character without a code. A
        // mapped character writes at most plain_growth bytes per byte it
        // reads, so when the room covers that nothing needs checking on the
        // way.
        size_t done = 0;
        unsigned char* const window_out = out;
        if (room / Ops::plain_growth >= window) {
            for (size_t i = 0; i < mapped; ++i) {
                copy_bytes(out, in + done, offsets[i] - done);
                out += offsets[i] - done;
                out += Ops::write_plain(st, codes[i], out);
                done = ends[i];
            }
            copy_bytes(out, in + done, window - done);
            out += window - done;
            done = window;
        } else {
            for (size_t i = 0; i <= mapped; ++i) {
                const size_t ascii = (i < mapped ? offsets[i] : window) - done;
                const size_t fits = std::min(ascii, room - static_cast<size_t>(out - window_out));
                copy_bytes(out, in + done, fits);
                out += fits;
                done += fits;
                if (fits < ascii || i == mapped) break;
                const int written = Ops::output(st, codes[i], out,
                                                room - static_cast<size_t>(out - window_out));
                if (written <= 0) break;
                out += written;
                done = ends[i];
            }
            stop = true;
        }
        room -= static_cast<size_t>(out - window_out);
        in += done;
        left -= done;
    }
    st->_errno = 0;  // whatever stopped the run is met again by the character step
    *in_pos = in;
    *inbytesleft = left;
    *out_pos = out;
    *outbytesleft = room;
}

template <class Ops>
void convert_plain_run_by_character(generic_iconv_state* st, const unsigned char** in_pos,
                                    size_t* inbytesleft, unsigned char** out_pos,
                                    size_t* outbytesleft, const sequence_starts& starts) {
    const unsigned char* in = *in_pos;
    size_t left = *inbytesleft;
    unsigned char* out = *out_pos;
    size_t room = *outbytesleft;
    const bool string_mode = st->via_iconvstr != 0;
    const auto convert_blocks = Ops::plain_blocks();
    const plain_block_limits limits{starts.lo, starts.hi, string_mode};
    while (left > 0 && room > 0) {
        // Blocks as far as they go, then the character that stopped them.
        if (convert_blocks != nullptr && left >= PLAIN_BLOCK_READ && room >= PLAIN_BLOCK_ROOM) {
            const plain_block_done done = convert_blocks(in, left, out, room, limits);
            in += done.consumed;
            left -= done.consumed;
            out += done.written;
            room -= done.written;
            if (left == 0 || room == 0) break;
        }
        if (in[0] < 0x80) {
            const size_t k = ascii_run_length(in, std::min(left, room), string_mode);
            if (k == 0) break;  // a NUL in string mode
            copy_bytes(out, in, k);
            in += k;
            left -= k;
            out += k;
            room -= k;
            continue;
        }
        uint32_t value;
        uint32_t code;
        const size_t n = Ops::read(st, in, left, &value);
        if (st->_errno != 0 || starts.may_begin(value) || Ops::map_plain(&code, &value, 1) == 0 ||
            room < n * Ops::plain_growth)
            break;
        const size_t written = Ops::write_plain(st, code, out);
        in += n;
        left -= n;
        out += written;
        room -= written;
    }
    st->_errno = 0;  // whatever stopped the run is met again by the character step
    *in_pos = in;
    *inbytesleft = left;
    *out_pos = out;
    *outbytesleft = room;
}

template <class Ops>
void convert_plain_run(generic_iconv_state* st, const unsigned char** in_pos,
                       size_t* inbytesleft, unsigned char** out_pos, size_t* outbytesleft,
                       const sequence_starts& starts) {
    if constexpr (Ops::plain_window > 1)
        convert_plain_run_by_window<Ops>(st, in_pos, inbytesleft, out_pos, outbytesleft, starts);
    else
        convert_plain_run_by_character<Ops>(st, in_pos, inbytesleft, out_pos, outbytesleft,
                                            starts);
}

size_t fail_with(generic_iconv_state* st, int status) {
    st->_errno = status;
    errno = status;
    return static_cast<size_t>(-1);
}

// A call without input: writes what the engine holds (when given an output
// buffer) and returns the conversion to its initial state.
size_t generic_iconv_reset(generic_iconv_state* st, char** outbuf, size_t* outbytesleft) {
    st->_errno = 0;
    // The count belongs to converting calls; a reset reports none of it.
    st->num_non_identical = 0;
    const encoding_desc* from = st->from_enc;
    const encoding_desc* to = st->to_enc;
    if (outbuf != nullptr && *outbuf != nullptr) {
        auto** out = reinterpret_cast<unsigned char**>(outbuf);
        uint32_t buf[8];
        if (from->rewind_udata) from->rewind_udata(st->from_enc_udata);
        if (st->hex_buf_len > 0) {
            if (!write_held_text(st, st->hex_buf, st->hex_buf_len, buf, out, outbytesleft))
                return fail_with(st, E2BIG);
            st->hex_buf_len = 0;
        }
        if (st->comp_buf_len > 0) {
            HK_ASSERT(st->from_enc != st->to_enc);
            if (!write_held_text(st, st->comp_buf, st->comp_buf_len, buf, out, outbytesleft))
                return fail_with(st, E2BIG);
            st->comp_buf_len = 0;
        }
        if (to->output_reset) {
            const size_t n = to->output_reset(st, *out, *outbytesleft);
            if (st->_errno == E2BIG) return fail_with(st, E2BIG);
            *out += n;
            *outbytesleft -= n;
        }
    }
    st->_errno = 0;
    if (from->init_udata) from->init_udata(&st->from_enc_udata);
    if (to->init_udata) to->init_udata(&st->to_enc_udata);
    return 0;
}

}  // namespace
}  // namespace hkconv

using namespace hkconv;

namespace hkconv {
namespace {

// The converting call's loop, one character at a time (runs of ASCII at
// once where nothing can apply to them).
template <class Ops>
size_t convert_chars(generic_iconv_state* st, const unsigned char** in_pos, size_t* inbytesleft,
                     unsigned char** out_pos, size_t* outbytesleft) {
    const bool compose = st->comp_tab != nullptr && st->comp_decompose == 0;
    const sequence_starts starts(st);
    const bool plain_runs = Ops::plain_runs && !(st->flags & RESTORE_BITS) && starts.lo >= 0x80;
    uint32_t produced[INC_BUF_VALUES];

    while (*inbytesleft > 0 && *outbytesleft > 0) {
        if constexpr (Ops::plain_runs) {
            if (plain_runs && st->comp_buf_len == 0 && st->hex_buf_len == 0) {
                convert_plain_run<Ops>(st, in_pos, inbytesleft, out_pos, outbytesleft, starts);
                if (*inbytesleft == 0 || *outbytesleft == 0) break;
            }
        }
        const unsigned char* const in = *in_pos;
        const size_t left = *inbytesleft;
        uint32_t inc = NO_INC;
        size_t nproduced = 0;
        // What a character that cannot be written must leave as it found.
        const unsigned count_before = st->num_non_identical;
        const unsigned comp_len_before = st->comp_buf_len;
        uint32_t comp_before[4];
        std::memcpy(comp_before, st->comp_buf, sizeof comp_before);
        auto abandon = [&]() {
            st->num_non_identical = count_before;
            st->comp_buf_len = comp_len_before;
            std::memcpy(st->comp_buf, comp_before, sizeof comp_before);
        };

        Ops::mark_source(st);

        // Escape matching; a composition attempt in progress comes first,
        // since its held letter stands before the escape in the input.
        if (((st->flags & RESTORE_BITS) || st->hex_buf_len > 0) && st->comp_buf_len == 0) {
            const escape_outcome outcome =
                restore_hex_escape(st, in_pos, inbytesleft, out_pos, outbytesleft, produced);
            if (outcome == escape_outcome::restored) continue;
            if (outcome == escape_outcome::failed) break;
            if (outcome == escape_outcome::held) {
                const size_t src_len = *inbytesleft;
                HK_ASSERT_IN(src_len == 0, "_generic_iconv");
                break;
            }
        }

        size_t n = compose ? read_compose<Ops>(st, in, left, &inc, starts)
                           : Ops::read(st, in, left, &inc);
        if (st->_errno != 0) {
            const int status = st->_errno;
            if (status == EILSEQ || (status == EINVAL && st->via_iconvstr)) {
                if (!handle_illegal(st, produced, &nproduced, in, n)) break;
                output_str<Ops>(st, produced, nproduced, out_pos, outbytesleft);
                if (st->_errno != 0) {
                    abandon();
                    break;
                }
                if (status == EINVAL) n = left;
                *in_pos += n;
                *inbytesleft -= n;
                continue;
            }
            break;
        }

        if (inc != NO_INC) {
            if (inc == 0 && st->via_iconvstr) {
                if (!(st->flags & GEN_SKIP_NUL)) break;
            } else if (inc == 0) {
                produced[0] = 0;
                nproduced = 4;
            } else if (!map_char<Ops>(st, inc, in, n, produced, &nproduced)) {
                abandon();
                break;
            }
            output_str<Ops>(st, produced, nproduced, out_pos, outbytesleft);
            if (st->_errno != 0) {
                abandon();
                break;
            }
        }
        *in_pos += n;
        *inbytesleft -= n;
    }

    if (st->_errno != 0) Ops::rewind_source(st);
    if (st->_errno == 0) {
        if (*inbytesleft > 0 && *outbytesleft == 0) return fail_with(st, E2BIG);
        return st->num_non_identical;
    }
    errno = st->_errno;
    return static_cast<size_t>(-1);
}

}  // namespace
}  // namespace hkconv

extern "C" size_t _generic_iconv(generic_iconv_state* st, const char** inbuf,
                                 size_t* inbytesleft, char** outbuf, size_t* outbytesleft) {
    if (st == nullptr) {
        errno = EBADF;
        return static_cast<size_t>(-1);
    }
    if (inbuf == nullptr || *inbuf == nullptr) return generic_iconv_reset(st, outbuf, outbytesleft);

    // A call that fails cannot return its count; it is carried into the
    // next converting call, so the counts add up however the input is split.
    if (st->_errno == 0) st->num_non_identical = 0;
    st->_errno = 0;
    errno = 0;

    auto** in_pos = reinterpret_cast<const unsigned char**>(inbuf);
    auto** out_pos = reinterpret_cast<unsigned char**>(outbuf);
    if (utf8_to_big5hk2008_ops::applies(st))
        return convert_chars<utf8_to_big5hk2008_ops>(st, in_pos, inbytesleft, out_pos,
                                                     outbytesleft);
    if (big5hk2008_to_utf8_ops::applies(st))
        return convert_chars<big5hk2008_to_utf8_ops>(st, in_pos, inbytesleft, out_pos,
                                                     outbytesleft);
    return convert_chars<descriptor_ops>(st, in_pos, inbytesleft, out_pos, outbytesleft);
}

extern "C" int _generic_iconv_open(generic_iconv_state* st) {
    HK_ASSERT(st != NULL && st->from_enc_udata == NULL && st->to_enc_udata == NULL);
    HK_ASSERT(!st->from_wchar || !st->to_wchar);
    HK_ASSERT(st->from_wchar? (NULL != st->from_enc->read_wchar): 1);
    HK_ASSERT(st->to_wchar? (NULL != st->to_enc->output_wchar): 1);

    int result = 1;
    if (st->from_enc->init_udata) result = st->from_enc->init_udata(&st->from_enc_udata) > 0;
    if (st->to_enc->init_udata && result == 1)
        result = st->to_enc->init_udata(&st->to_enc_udata) > 0;

    // The loader may change errno; a failed preparation's ENOMEM must reach the caller.
    const int saved_errno = errno;
    st->translit_handle = dlopen(translit_library_path, RTLD_LAZY);
    if (st->translit_handle != nullptr)
        st->translit_fn = reinterpret_cast<translit_fn_t>(dlsym(st->translit_handle, "transliterate"));
    errno = saved_errno;
    return result;
}

extern "C" void _generic_iconv_close(generic_iconv_state* st) {
    if (st->from_enc_udata != nullptr) {
        std::free(st->from_enc_udata);
        st->from_enc_udata = nullptr;
    }
    if (st->to_enc_udata != nullptr) {
        std::free(st->to_enc_udata);
        st->to_enc_udata = nullptr;
    }
    if (st->translit_handle != nullptr) dlclose(st->translit_handle);
}
