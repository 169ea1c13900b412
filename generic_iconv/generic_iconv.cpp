// The generic conversion engine: the writer, composition of letter-plus-mark
// sequences, illegal and non-identical characters, restoring hex escapes,
// reset, the engine's open and close, and _generic_iconv, which runs the
// converting loop.
//
// Every character is read, mapped through UCS-4 and written as one
// all-or-nothing string; the caller's four variables are brought up to date
// after every character, so each return says exactly what was consumed and
// written. Characters held between calls (a composition attempt, a partly
// matched escape) always come out before whatever follows them in the input,
// so the output never depends on how the input is split into calls. The
// loop is written once over an operation policy (conversion_loop.h), and
// conversion_route(), defined with the modules
// (modules/conversion_routes.cpp), chooses the policy for a conversion.
#include "generic_iconv/generic_iconv.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "generic_iconv/conversion_loop.h"
#include "generic_iconv/hk_assert.h"

namespace hkconv {

extern const char GENERIC_HEX_DIGITS[17] = "0123456789ABCDEF";

namespace {
constexpr unsigned TRANSLIT_VALUES = 11;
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

bool process_non_identical(generic_iconv_state* st, uint32_t* buf, size_t* buf_len,
                           const unsigned char* inbuf, size_t nbytes, const uint32_t* ucs4,
                           unsigned ucs4_len) {
    *buf_len = 0;
    st->num_non_identical += static_cast<unsigned>(nbytes);
    if (st->flags & GEN_NON_ID_DISCARD) return true;
    if (st->flags & GEN_NON_ID_REPLACE_HEX) {
        replace_with_hex_string(st, buf, buf_len, inbuf, nbytes, 1);
        return true;
    }
    if ((st->flags & GEN_NON_ID_TRANSLIT) && st->translit_fn != nullptr && ucs4_len != 0 &&
        transliterate_into(st, buf, buf_len, ucs4, ucs4_len))
        return true;
    if (st->flags & GEN_NON_ID_STOP) {
        st->_errno = EILSEQ;
        return false;
    }
    const encoding_desc* to = st->to_enc;
    std::memcpy(buf, to->non_id_chars, to->non_id_chars_len);
    *buf_len = to->non_id_chars_len;
    return true;
}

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

size_t generic_read_compose_char(generic_iconv_state* st, const unsigned char* inbuf,
                                 size_t inbytesleft, uint32_t* inc) {
    return read_compose<descriptor_ops>(st, inbuf, inbytesleft, inc, sequence_starts(st));
}

int toDecml(int i0, int i1) {
    HK_ASSERT(i0 != -1 && i1 != -1);
    return i0 * 16 + i1;
}

namespace {

// cut_off: the input ended after what matched; cut_inside: it ended inside
// the character after it, which may still be a digit once the rest comes.
enum class escape_match { complete, cut_off, cut_inside, broken };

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

// Whether the bytes at p, read as ASCII characters, fit an escape of an
// enabled kind as far as they go before end (at most the escape's length).
bool escape_may_begin_at(const generic_iconv_state* st, const unsigned char* p,
                         const unsigned char* end) {
    const uint32_t* prefix = escape_prefix(st, p[0]);
    if (prefix == nullptr) return false;
    const size_t length = std::min<size_t>(sizeof st->hex_buf / sizeof st->hex_buf[0],
                                           static_cast<size_t>(end - p));
    for (size_t place = 1; place < length; ++place)
        if (p[place] >= 0x80 || !fits_escape(st, prefix, static_cast<unsigned>(place), p[place]))
            return false;
    return true;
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
            // Cut off at the end, a character whose first byte is ASCII may
            // still be a digit in a wider form (UCS-4): the match waits for
            // the rest. One that begins with any other byte cannot be.
            const bool cut = st->_errno == EINVAL && !st->via_iconvstr && **in < 0x80;
            st->_errno = 0;
            return cut ? escape_match::cut_inside : escape_match::broken;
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

}  // namespace

escape_places::escape_places(const generic_iconv_state* st, const unsigned char* end)
    : end_(end) {
    auto add = [&](unsigned bit, const uint32_t* prefix) {
        if (!(st->flags & bit)) return;
        for (unsigned k = 0; k < 4; ++k) usable_ = usable_ && prefix[k] < 0x80;
        kinds_[count_++] = {static_cast<unsigned char>(prefix[0]), nullptr};
    };
    add(GEN_NON_ID_RESTORE_HEX, st->from_enc->non_id_prefix);
    add(GEN_ILLEGAL_RESTORE_HEX, st->from_enc->illegal_prefix);
}

size_t escape_places::clear_length(const generic_iconv_state* st, const unsigned char* in) {
    const unsigned char* nearest = end_;
    for (unsigned i = 0; i < count_; ++i) {
        kind& k = kinds_[i];
        if (k.next == nullptr || k.next < in) {
            const unsigned char* p = in;
            while (p < end_) {
                const void* found = std::memchr(p, k.first, static_cast<size_t>(end_ - p));
                if (found == nullptr) {
                    p = end_;
                    break;
                }
                p = static_cast<const unsigned char*>(found);
                if (escape_may_begin_at(st, p, end_)) break;
                ++p;
            }
            k.next = p;
        }
        nearest = std::min(nearest, k.next);
    }
    return static_cast<size_t>(nearest - in);
}

// A broken match writes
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
        case escape_match::cut_inside:
            // Writing the held characters now would decide the escape
            // before its last character is known; the call stops before
            // the cut character as at any other.
            *inbuf = in;
            *inbytesleft = left;
            st->_errno = EINVAL;
            return escape_outcome::failed;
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

namespace {

// A call without input: writes what the engine holds (when given an output
// buffer) and returns the conversion to its initial state.
size_t generic_iconv_reset(generic_iconv_state* st, char** outbuf, size_t* outbytesleft) {
    st->_errno = 0;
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

extern "C" size_t _generic_iconv(generic_iconv_state* st, const char** inbuf,
                                 size_t* inbytesleft, char** outbuf, size_t* outbytesleft) {
    if (st == nullptr) {
        errno = EBADF;
        return static_cast<size_t>(-1);
    }
    if (inbuf == nullptr || *inbuf == nullptr) return generic_iconv_reset(st, outbuf, outbytesleft);

    // Each call reports its own count; a call that fails returns -1 and its
    // count is dropped, as with every iconv.
    st->num_non_identical = 0;
    st->_errno = 0;
    errno = 0;

    auto** in_pos = reinterpret_cast<const unsigned char**>(inbuf);
    auto** out_pos = reinterpret_cast<unsigned char**>(outbuf);
    return conversion_route(st)(st, in_pos, inbytesleft, out_pos, outbytesleft);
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
    if (st->translit_handle != nullptr) {
        // The library's destructors and the loader may change errno; closing
        // leaves the caller's as it was.
        const int saved_errno = errno;
        dlclose(st->translit_handle);
        errno = saved_errno;
    }
}
