// The converting loop of the engine, written once over an operation policy:
// the policy names the operations the loop calls for each character, so
// that the same loop runs through the descriptors of any pair of encodings
// (descriptor_ops) or, with a policy that a module gives for a pair of its
// own encodings, calls their operations directly so that the compiler
// inlines them. conversion_route(), which the modules define, chooses.
//
// A policy gives, as static members:
//   read(st, in, left, &inc)                the source's read_char
//   inc_to_ucs4(st, ucs4, &len, inc)        the source's inc_to_ucs4
//   ucs4_to_inc(st, inc, ucs4, len)         the target's ucs4_to_inc
//   output(st, inc, out, room)              the target's output_char
//   mark_source, rewind_source, mark_target, rewind_target (st)
//                                           the descriptors' hooks
//   plain_runs                              whether it offers the members
//                                           that plain_runs.h asks for
// The steps that do not depend on the policy are in generic_iconv.cpp.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/hk_assert.h"
#include "generic_iconv/plain_runs.h"

namespace hkconv {

inline constexpr unsigned RESTORE_BITS = GEN_ILLEGAL_RESTORE_HEX | GEN_NON_ID_RESTORE_HEX;

// Illegal input, or a character without a UCS-4 value: true when a behaviour
// bit handled it (status cleared, buf filled), false with the status left.
bool handle_illegal(generic_iconv_state* st, uint32_t* buf, size_t* buf_len,
                    const unsigned char* inbuf, size_t nbytes);

enum class escape_outcome { restored, held, given_up, failed };
// The escape matching at the start of a character: a byte restored, the
// input ended inside an escape (held), the match given up (the ordinary read
// follows), or the call stops with the status set: held characters that did
// not fit (E2BIG), or the input ends inside a character after them (EINVAL).
escape_outcome restore_hex_escape(generic_iconv_state* st, const unsigned char** inbuf,
                                  size_t* inbytesleft, unsigned char** outbuf,
                                  size_t* outbytesleft, uint32_t* buf);

// The places in one call's input where an escape of an enabled kind may
// begin, for a source that reads each ASCII byte as the character of its
// own value (the escapes' characters are ASCII): the bytes there fit an
// escape as far as the input goes, so one that the input cuts off counts.
// Plain runs go up to the next place and the escape matching decides
// there. A place is found once: a run that stops short of it leaves it
// found for the next run.
class escape_places {
public:
    escape_places(const generic_iconv_state* st, const unsigned char* end);
    // False where an enabled kind's prefix is not ASCII: no place can be
    // told from the bytes.
    bool usable() const { return usable_; }
    // The bytes from in (at or after the previous in) before the next place.
    size_t clear_length(const generic_iconv_state* st, const unsigned char* in);

private:
    struct kind {
        unsigned char first;
        const unsigned char* next;  // null until searched
    };
    kind kinds_[2] = {};
    unsigned count_ = 0;
    bool usable_ = true;
    const unsigned char* end_;
};

// Ends a call with the status: -1 with errno set.
inline size_t fail_with(generic_iconv_state* st, int status) {
    st->_errno = status;
    errno = status;
    return static_cast<size_t>(-1);
}

inline size_t read_source_char(generic_iconv_state* st, const unsigned char* in, size_t left,
                               uint32_t* inc) {
    return st->from_wchar ? st->from_enc->read_wchar(st, in, left, inc)
                          : st->from_enc->read_char(st, in, left, inc);
}

// The operations of any pair of encodings, reached through the state's
// descriptors.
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

// Reads one character, reading ahead while the characters may begin a
// sequence of the composition table. An attempt is the values held from
// earlier calls followed by the characters read now. When it breaks, its
// first value is delivered alone and the rest are read (or examined) again:
// a held first value is delivered with 0 bytes consumed, the values held
// after it stay held.
template <class Ops>
inline size_t read_compose(generic_iconv_state* st, const unsigned char* inbuf,
                           size_t inbytesleft, uint32_t* inc, const sequence_starts& starts) {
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


// Maps one character that was read without error to target internal codes.
// False when it has no UCS-4 value and no illegal-input bit applies, or no
// target counterpart and GEN_NON_ID_STOP stops it.
template <class Ops>
inline bool map_char(generic_iconv_state* st, uint32_t inc, const unsigned char* in, size_t n,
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
    if (r > 0) {
        *buf_len = static_cast<size_t>(r);
        return true;
    }
    return process_non_identical(st, buf, buf_len, in, n, ucs4, ucs4_len);
}

// The state's sequence starts; a policy whose module installs a constant
// table knows that table's without scanning it on every call.
template <class Ops>
inline sequence_starts starts_of(const generic_iconv_state* st) {
    if constexpr (requires { Ops::installed_starts(st); }) {
        if (const sequence_starts* known = Ops::installed_starts(st)) return *known;
    }
    return sequence_starts(st);
}

// The converting call's loop, one character at a time; with a policy that
// has plain runs, the stretches that nothing but their mapping can apply to
// go at once (plain_runs.h).
template <class Ops>
size_t convert_chars(generic_iconv_state* st, const unsigned char** in_pos, size_t* inbytesleft,
                     unsigned char** out_pos, size_t* outbytesleft) {
    const bool compose = st->comp_tab != nullptr && st->comp_decompose == 0;
    const sequence_starts starts = starts_of<Ops>(st);
    // With escapes to restore, plain runs stop where one may begin; they
    // can tell where only in a source whose ASCII characters are bytes.
    const bool restoring = (st->flags & RESTORE_BITS) != 0;
    escape_places escapes(st, *in_pos + *inbytesleft);
    const bool plain_runs =
        Ops::plain_runs && starts.lo >= 0x80 &&
        (!restoring || (source_ascii_is_bytes<Ops> && escapes.usable()));
    uint32_t produced[INC_BUF_VALUES];

    while (*inbytesleft > 0 && *outbytesleft > 0) {
        if constexpr (Ops::plain_runs) {
            if (plain_runs && st->comp_buf_len == 0 && st->hex_buf_len == 0) {
                if (restoring) {
                    const size_t clear = escapes.clear_length(st, *in_pos);
                    size_t clear_left = clear;
                    if (clear > 0)
                        convert_plain_run<Ops>(st, in_pos, &clear_left, out_pos, outbytesleft,
                                               starts);
                    *inbytesleft -= clear - clear_left;
                } else {
                    convert_plain_run<Ops>(st, in_pos, inbytesleft, out_pos, outbytesleft,
                                           starts);
                }
                if (*inbytesleft == 0 || *outbytesleft == 0) break;
            }
        }
        const unsigned char* const in = *in_pos;
        const size_t left = *inbytesleft;
        uint32_t inc = NO_INC;
        size_t nproduced = 0;
        // What a character that cannot be written must leave as it found.
        const unsigned comp_len_before = st->comp_buf_len;
        uint32_t comp_before[4];
        std::memcpy(comp_before, st->comp_buf, sizeof comp_before);
        auto abandon = [&]() {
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

// A converting call of one route: the arguments of _generic_iconv after its
// checks, the status and count cleared.
using convert_fn = size_t (*)(generic_iconv_state* st, const unsigned char** in_pos,
                              size_t* inbytesleft, unsigned char** out_pos,
                              size_t* outbytesleft);

// The route of the state's pair of encodings: the loop with that pair's own
// policy where it has one, else the loop through the descriptors.
convert_fn conversion_route(const generic_iconv_state* st);

}  // namespace hkconv
