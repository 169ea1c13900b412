// The module for glibc's own iconv: the engine behind glibc's step interface
// (<gconv.h>), for BIG5-HKSCS2008 to and from glibc's INTERNAL (UCS-4 in the
// host's byte order) and to and from UTF-8 directly.
//
// glibc gives a conversion descriptor nothing of ours but its mbstate_t, so
// each call builds the engine's state afresh and carries between calls what
// the engine holds: a letter (Ê or ê) that a combining mark may still join.
// glibc's conventions are kept here rather than in the engine: a character
// without a Big5 form stops the call (EILSEQ) unless //TRANSLIT (our
// transliteration, else "?") or //IGNORE (skipped; the call that finishes
// still reports EILSEQ, as glibc's own modules do) says otherwise, and the
// result counts such characters, not their bytes.
#include "gconv/gconv_step.h"

#include <dlfcn.h>
#include <strings.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UCS-4.h"
#include "encodings/UTF-8.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/hk_assert.h"
#include "modules/unicode_comp_hk.h"

namespace {

// One conversion of this module: glibc's canonical names for its two sides
// (as the configuration's module lines give them), the engine's encodings,
// and the bytes one character takes on each side. A held letter comes out
// before the character that follows it, so one character can write two.
struct step_kind {
    const char* from_name;
    const char* to_name;
    const encoding_desc* from;
    const encoding_desc* to;
    int comp_decompose;
    int min_from, max_from, min_to, max_to;
};

constexpr step_kind step_kinds[] = {
    {"INTERNAL", "BIG5-HKSCS2008//", &ucs4_desc, &big5hk2008_desc, 0, 4, 4, 1, 4},
    {"BIG5-HKSCS2008//", "INTERNAL", &big5hk2008_desc, &ucs4_desc, 1, 1, 2, 4, 8},
    {"ISO-10646/UTF8/", "BIG5-HKSCS2008//", &utf8_desc, &big5hk2008_desc, 0, 1, 6, 1, 4},
    {"BIG5-HKSCS2008//", "ISO-10646/UTF8/", &big5hk2008_desc, &utf8_desc, 1, 1, 2, 1, 4},
};

// What gconv_init keeps for a step, shared by every descriptor that uses it.
struct step_data {
    const step_kind* kind;
    void* translit_handle;
    translit_fn_t translit_fn;
};

// The descriptor's mbstate_t: __count's bits say what it holds. A
// conversion into Big5 may hold a letter (in __value.__wch); a conversion
// from Big5 may hold the end of a character's output that the next step did
// not take (up to four bytes in __value.__wchb), to be written first.
constexpr int HELD_LETTER = 1;
// A character was skipped under //IGNORE and no call has reported it yet.
constexpr int SKIPPED = 2;
constexpr int PENDING_SHIFT = 4;
constexpr int PENDING_MASK = 7 << PENDING_SHIFT;

size_t pending_bytes(const __mbstate_t& ps) {
    return static_cast<size_t>((ps.__count & PENDING_MASK) >> PENDING_SHIFT);
}

// Writes the pending bytes when they fit; false when they do not.
bool write_pending(__mbstate_t& ps, unsigned char** out, const unsigned char* outend) {
    const size_t n = pending_bytes(ps);
    if (n == 0) return true;
    if (static_cast<size_t>(outend - *out) < n) return false;
    std::memcpy(*out, ps.__value.__wchb, n);
    *out += n;
    ps.__count &= ~PENDING_MASK;
    return true;
}

// The engine's private data for an encoding that has any (UTF-8's two
// words), on the stack for one call: the engine puts it back into its
// initial state in place and allocates nothing.
struct private_data {
    alignas(8) uint32_t words[4] = {};
};

struct engine_state {
    generic_iconv_state st{};
    private_data from_data;
    private_data to_data;

    engine_state(const step_data& sd, const __mbstate_t& ps) {
        const step_kind& k = *sd.kind;
        st.from_enc = k.from;
        st.to_enc = k.to;
        if (k.from->init_udata) st.from_enc_udata = from_data.words;
        if (k.to->init_udata) st.to_enc_udata = to_data.words;
        st.translit_fn = sd.translit_fn;
        st.flags = GEN_NON_ID_STOP;
        st.comp_decompose = k.comp_decompose;
        st.comp_tab = unicode_comp_hk_tab;
        st.comp_tab_len = UNICODE_COMP_HK_ROWS;
        if (ps.__count & HELD_LETTER) {
            st.comp_buf[0] = ps.__value.__wch;
            st.comp_buf_len = 1;
        }
    }
    engine_state(const engine_state&) = delete;
    engine_state& operator=(const engine_state&) = delete;

    void save_to(__mbstate_t& ps) const {
        // Composition holds one letter at most: every sequence is a letter
        // and one mark.
        HK_ASSERT(st.comp_buf_len <= 1);
        ps.__count &= ~HELD_LETTER;
        if (st.comp_buf_len == 1) {
            ps.__count |= HELD_LETTER;
            ps.__value.__wch = st.comp_buf[0];
        }
    }
};

// One call of the engine from *in to inend and from *out to outend, its
// result as glibc's status.
int run_engine(engine_state& es, const unsigned char** in, const unsigned char* inend,
               unsigned char** out, const unsigned char* outend) {
    if (*in == inend) return __GCONV_EMPTY_INPUT;
    const char* ip = reinterpret_cast<const char*>(*in);
    size_t in_left = static_cast<size_t>(inend - *in);
    char* op = reinterpret_cast<char*>(*out);
    size_t out_left = static_cast<size_t>(outend - *out);
    const size_t r = _generic_iconv(&es.st, &ip, &in_left, &op, &out_left);
    *in = reinterpret_cast<const unsigned char*>(ip);
    *out = reinterpret_cast<unsigned char*>(op);
    if (r != static_cast<size_t>(-1)) return __GCONV_EMPTY_INPUT;
    switch (es.st._errno) {
    case E2BIG: return __GCONV_FULL_OUTPUT;
    case EINVAL: return __GCONV_INCOMPLETE_INPUT;
    default: return __GCONV_ILLEGAL_INPUT;
    }
}

// The character at which the engine stopped: its length, and whether it
// is a character at all (else illegal input). 0 when nothing can be taken.
struct stopped_char {
    size_t len;
    bool readable;
};

stopped_char character_at(const engine_state& es, const unsigned char* in,
                          const unsigned char* inend) {
    if (in == inend) return {0, false};
    generic_iconv_state probe{};
    uint32_t inc = NO_INC;
    const size_t n = es.st.from_enc->read_char(&probe, in, static_cast<size_t>(inend - in), &inc);
    return {n, probe._errno == 0};
}

// Converts one round, from *in into the output up to outend; the
// characters that stop the engine are transliterated or skipped one at a
// time as the flags say, each counted in *irreversible.
int convert_round(const step_data& sd, int flags, __mbstate_t& ps, const unsigned char** in,
                  const unsigned char* inend, unsigned char** out, const unsigned char* outend,
                  size_t* irreversible) {
    if (!write_pending(ps, out, outend)) return __GCONV_FULL_OUTPUT;
    engine_state es(sd, ps);
    int status;
    for (;;) {
        status = run_engine(es, in, inend, out, outend);
        if (status != __GCONV_ILLEGAL_INPUT) break;
        const stopped_char c = character_at(es, *in, inend);
        if (c.len == 0) break;
        if ((flags & __GCONV_TRANSLIT) && c.readable) {
            es.st.flags = GEN_NON_ID_TRANSLIT;
            status = run_engine(es, in, *in + c.len, out, outend);
            es.st.flags = GEN_NON_ID_STOP;
            if (status == __GCONV_EMPTY_INPUT) {
                ++*irreversible;
                continue;
            }
            if (status != __GCONV_ILLEGAL_INPUT) break;
        }
        if (!(flags & __GCONV_IGNORE_ERRORS)) break;
        *in += c.len;
        ++*irreversible;
        ps.__count |= SKIPPED;
    }
    es.save_to(ps);
    return status;
}

// glibc keeps the conversion functions of steps that it loaded from a
// module in a mangled form (its pointer guard) and those of its built-in
// steps plain, and demangles before each call; a step that hands its output
// on must do the same, or a chain into a loaded module (ISO-8859-1, UTF-16)
// jumps to a mangled address.
__gconv_fct next_step_function(const __gconv_step* next) {
    __gconv_fct fct = next->__fct;
    if (next->__shlib_handle == nullptr) return fct;
#if defined(__x86_64__)
    uintptr_t guard;
    asm("mov %%fs:0x30, %0" : "=r"(guard));
    return reinterpret_cast<__gconv_fct>(std::rotr(reinterpret_cast<uintptr_t>(fct), 17) ^ guard);
#else
#error "glibc's pointer guard is known here for x86-64 only"
#endif
}

int call_next(__gconv_step* step, __gconv_step_data* data, const unsigned char** in,
              const unsigned char* inend, size_t* irreversible, int do_flush,
              int consume_incomplete) {
    __gconv_step* next = step + 1;
    return next_step_function(next)(next, data + 1, in, inend, nullptr, irreversible, do_flush,
                                    consume_incomplete);
}

// iconv(cd, NULL, NULL, &out, &left) writes the held letter (do_flush 1);
// without an output buffer (do_flush 2) the letter is dropped. Either way
// the descriptor is back in its initial state, and so is the rest of the
// chain.
int flush(__gconv_step* step, __gconv_step_data* data, size_t* irreversible, int do_flush,
          int consume_incomplete) {
    const auto& sd = *static_cast<const step_data*>(step->__data);
    __mbstate_t& ps = *data->__statep;
    const bool last = (data->__flags & __GCONV_IS_LAST) != 0;
    if (do_flush == 1 && (ps.__count & (HELD_LETTER | PENDING_MASK))) {
        engine_state es(sd, ps);
        unsigned char* const start = data->__outbuf;
        unsigned char* end = start;
        const __mbstate_t before = ps;
        if (!write_pending(ps, &end, data->__outbufend)) return __GCONV_FULL_OUTPUT;
        char* op = reinterpret_cast<char*>(end);
        size_t out_left = static_cast<size_t>(data->__outbufend - end);
        if (_generic_iconv(&es.st, nullptr, nullptr, &op, &out_left) == static_cast<size_t>(-1)) {
            ps = before;
            return __GCONV_FULL_OUTPUT;
        }
        end = reinterpret_cast<unsigned char*>(op);
        if (last) {
            data->__outbuf = end;
        } else {
            const unsigned char* passed = start;
            const int status =
                call_next(step, data, &passed, end, irreversible, 0, consume_incomplete);
            if (status != __GCONV_EMPTY_INPUT) {
                ps = before;
                return status;
            }
        }
    }
    ps.__count = 0;
    ps.__value.__wch = 0;
    if (last) return __GCONV_OK;
    return call_next(step, data, nullptr, nullptr, irreversible, do_flush, consume_incomplete);
}

// The next step took what the characters up to *in write and the first
// part of what the next one writes (a letter of a composed character, of
// which the mark is left): that character counts as consumed and the rest
// of its output waits in the state, to be written first. Only conversions
// from Big5 have steps after them in glibc's chains (into Big5 is always the
// last step), and what they leave is one character, which the state holds.
void hold_rest_of_character(const step_data& sd, int flags, __mbstate_t& ps,
                            const unsigned char** in, const unsigned char* inend,
                            const unsigned char* written, const unsigned char* taken,
                            size_t* irreversible) {
    const size_t part = static_cast<size_t>(taken - written);
    const engine_state probe(sd, ps);
    const stopped_char c = character_at(probe, *in, inend);
    HK_ASSERT(c.readable && c.len > 0);
    unsigned char whole[32];
    unsigned char* end = whole;
    const int status =
        convert_round(sd, flags, ps, in, *in + c.len, &end, whole + sizeof whole, irreversible);
    const size_t rest = static_cast<size_t>(end - whole) - part;
    HK_ASSERT(status == __GCONV_EMPTY_INPUT && static_cast<size_t>(end - whole) > part &&
              std::memcmp(whole, written, part) == 0 && rest <= sizeof ps.__value.__wchb &&
              !(ps.__count & HELD_LETTER));
    std::memcpy(ps.__value.__wchb, whole + part, rest);
    ps.__count |= static_cast<int>(rest) << PENDING_SHIFT;
}

const step_kind* find_step_kind(const char* from, const char* to) {
    for (const step_kind& k : step_kinds)
        if (strcasecmp(k.from_name, from) == 0 && strcasecmp(k.to_name, to) == 0) return &k;
    return nullptr;
}

}  // namespace

extern "C" {

int gconv_init(__gconv_step* step) {
    const step_kind* kind = find_step_kind(step->__from_name, step->__to_name);
    if (kind == nullptr) return __GCONV_NOCONV;
    auto* sd = static_cast<step_data*>(std::malloc(sizeof(step_data)));
    if (sd == nullptr) return __GCONV_NOMEM;
    *sd = {kind, nullptr, nullptr};
    // Only a conversion into Big5 meets characters to transliterate.
    if (kind->to == &big5hk2008_desc) {
        const int saved_errno = errno;  // the loader may change it; iconv_open succeeds
        sd->translit_handle = dlopen(hkconv::translit_library_path, RTLD_LAZY);
        if (sd->translit_handle != nullptr)
            sd->translit_fn =
                reinterpret_cast<translit_fn_t>(dlsym(sd->translit_handle, "transliterate"));
        errno = saved_errno;
    }
    step->__data = sd;
    step->__min_needed_from = kind->min_from;
    step->__max_needed_from = kind->max_from;
    step->__min_needed_to = kind->min_to;
    step->__max_needed_to = kind->max_to;
    // A conversion into Big5 holds a letter between calls.
    step->__stateful = kind->comp_decompose == 0;
    return __GCONV_OK;
}

void gconv_end(__gconv_step* step) {
    auto* sd = static_cast<step_data*>(step->__data);
    if (sd == nullptr) return;
    if (sd->translit_handle != nullptr) {
        const int saved_errno = errno;
        dlclose(sd->translit_handle);
        errno = saved_errno;
    }
    std::free(sd);
    step->__data = nullptr;
}

// A round converts into the step's buffer; a step that is not the last
// hands what it wrote to the next step, and when that step takes less, the
// round is converted again up to exactly what it took, so that the input
// pointer and the held letter answer to the output consumed.
int gconv(__gconv_step* step, __gconv_step_data* data, const unsigned char** inptrp,
          const unsigned char* inend, unsigned char** outbufstart, size_t* irreversible,
          int do_flush, int consume_incomplete) {
    if (do_flush != 0) return flush(step, data, irreversible, do_flush, consume_incomplete);

    const auto& sd = *static_cast<const step_data*>(step->__data);
    __mbstate_t& ps = *data->__statep;
    const bool last = (data->__flags & __GCONV_IS_LAST) != 0;
    unsigned char* const outstart = outbufstart != nullptr ? *outbufstart : data->__outbuf;
    size_t ignored_count = 0;
    size_t* const count = irreversible != nullptr ? irreversible : &ignored_count;

    int status;
    for (;;) {
        const __mbstate_t round_state = ps;
        const unsigned char* const round_in = *inptrp;
        unsigned char* out = outstart;
        size_t round_count = 0;
        status = convert_round(sd, data->__flags, ps, inptrp, inend, &out, data->__outbufend,
                               &round_count);
        if (last) {
            *count += round_count;
            if (outbufstart != nullptr)
                *outbufstart = out;
            else
                data->__outbuf = out;
            break;
        }
        if (out == outstart) {
            *count += round_count;
            break;
        }
        const unsigned char* taken = outstart;
        const int next_status =
            call_next(step, data, &taken, out, count, 0, consume_incomplete);
        if (next_status != __GCONV_EMPTY_INPUT) {
            if (taken != out) {
                ps = round_state;
                *inptrp = round_in;
                unsigned char* again = outstart;
                round_count = 0;
                convert_round(sd, data->__flags, ps, inptrp, inend, &again, taken,
                              &round_count);
                if (again != taken)
                    hold_rest_of_character(sd, data->__flags, ps, inptrp, inend, again, taken,
                                           &round_count);
            }
            *count += round_count;
            status = next_status;
            break;
        }
        *count += round_count;
        if (status != __GCONV_FULL_OUTPUT) break;
    }
    // A skip is reported by the call that finishes the input, also when the
    // call that skipped ended on a full buffer.
    if (status == __GCONV_EMPTY_INPUT && (ps.__count & SKIPPED)) {
        ps.__count &= ~SKIPPED;
        status = __GCONV_ILLEGAL_INPUT;
    }
    ++data->__invocation_counter;
    return status;
}

}  // extern "C"
