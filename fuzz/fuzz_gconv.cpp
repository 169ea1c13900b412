// The module for glibc's iconv through its step interface, driven the way
// glibc drives it, with no glibc in between: gconv_init, gconv calls with
// pieces of input and little output room, the flush, gconv_end. Either our
// step is the last one, writing to the caller's buffer, or a stand-in next
// step takes a part of what our step passes it each call (whole characters,
// as glibc's steps do), so that our step must take back what was not taken.
// Both must give what one call with ample room gives.
//
// Input layout:
//   byte 0     bits 0-1 the conversion: 0 INTERNAL to BIG5-HKSCS2008,
//              1 BIG5-HKSCS2008 to INTERNAL, 2 BIG5-HKSCS2008 to UTF-8
//              (3 is 0); bit 2 //TRANSLIT, bit 3 //IGNORE; bit 4 a next
//              step after ours, from BIG5-HKSCS2008 (into it ours is always
//              the last step); bits 5-7 the size of our step's buffer then
//              (8 bytes and 8 more for each)
//   byte 1     number of steps k, then 2k bytes of steps (a, b), in turn:
//                a & 0x7F  a piece of input: the pieces are appended in
//                          turn whenever more is needed (0 counts as 1)
//                b         output room of the call (last step) or bytes the
//                          next step takes (next step); 255: ample
//   the rest   the text; into BIG5-HKSCS2008 each byte is one UCS-4 value,
//              picked from characters that take every path
// After every call: the pointers stay within what was given and the status
// is one the step may return. At the end the output, the place where it
// stopped (EILSEQ without //IGNORE, or a cut-off character at the end) and
// the count of irreversible conversions equal those of the one call.
//
// The calls are cut by the tests' plan runner (tests/helpers/split_convert.h),
// the step seen through an iconv-like call: empty input is success, a full
// buffer E2BIG, a cut-off character EINVAL and illegal input EILSEQ, but
// under //IGNORE a skip is gone on from as from a full buffer. The runner's
// output room is our step's room when it is last, else what the next step
// takes.
#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_engine.h"
#include "gconv/gconv_step.h"
#include "tests/helpers/split_convert.h"

namespace {

using hkfuzz::exact_block;
using hkfuzz::hex;

struct kind {
    const char* from;
    const char* to;
};

constexpr kind kinds[] = {
    {"INTERNAL", "BIG5-HKSCS2008//"},
    {"BIG5-HKSCS2008//", "INTERNAL"},
    {"BIG5-HKSCS2008//", "ISO-10646/UTF8/"},
};

// Characters that take every path into Big5: ASCII and NUL, Han, plane 2,
// the letters that begin sequences and the marks that end them, characters
// without a form (one transliterates), no characters at all.
constexpr uint32_t values[] = {
    0x41, 0x0A, 0x00, 0x4E2D, 0x43F0, 0x20021, 0xCA, 0xEA, 0x304, 0x30C, 0xD7, 0xE4, 0x20AC,
    0x1F600, 0xD800, 0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFF, 0xFFFF0000u, 0x2550, 0xFFFD,
};

struct plan {
    const kind* k;
    int flags;  // __GCONV_TRANSLIT, __GCONV_IGNORE_ERRORS
    bool chained;
    size_t buffer;
    hktest::call_plan calls;
    std::string text;
};

// What the stand-in next step takes of what it is given: whole characters
// of the form our step writes, up to a budget set before each call.
enum class form { ucs4, utf8, big5 };

struct next_step {
    std::string taken;
    size_t budget = SIZE_MAX;
    form what = form::ucs4;
    size_t calls = 0;
};

next_step* current_next = nullptr;

size_t char_len(const unsigned char* p, size_t left, form what) {
    const unsigned char b = p[0];
    size_t n = 4;
    if (what == form::utf8) n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (what == form::big5) n = b < 0x80 ? 1 : 2;
    return n <= left ? n : left;
}

int next_step_fct(__gconv_step*, __gconv_step_data*, const unsigned char** inptrp,
                  const unsigned char* inend, unsigned char** outbufstart, size_t*, int do_flush,
                  int) {
    next_step& n = *current_next;
    ++n.calls;
    FUZZ_CHECK(outbufstart == nullptr, "the next step is given no output start");
    if (do_flush) {
        FUZZ_CHECK(inptrp == nullptr, "a flush passed on carries no input");
        return __GCONV_OK;
    }
    const unsigned char* p = *inptrp;
    size_t budget = n.budget;
    while (p < inend) {
        const size_t len = char_len(p, static_cast<size_t>(inend - p), n.what);
        if (len > budget) break;
        n.taken.append(reinterpret_cast<const char*>(p), len);
        p += len;
        budget -= len;
    }
    *inptrp = p;
    return p == inend ? __GCONV_EMPTY_INPUT : __GCONV_FULL_OUTPUT;
}

struct outcome {
    std::string out;
    int status = __GCONV_EMPTY_INPUT;  // ILLEGAL or INCOMPLETE when it stopped
    size_t stopped_at = 0;
    size_t irreversible = 0;
};

std::string describe(const outcome& o) {
    return "out [" + hex(o.out) + "] status " + std::to_string(o.status) + " at " +
           std::to_string(o.stopped_at) + " irreversible " + std::to_string(o.irreversible);
}

// Our step, and the next one when there is one, as one conversion for the
// plan runner.
class driver {
public:
    driver(const plan& p, bool whole) : p_(p) {
        step_[0].__from_name = const_cast<char*>(p.k->from);
        step_[0].__to_name = const_cast<char*>(p.k->to);
        FUZZ_CHECK(gconv_init(&step_[0]) == __GCONV_OK, p.k->from);
        chained_ = p.chained && !whole;
        step_[1].__fct = next_step_fct;
        data_[0].__flags = p.flags | (chained_ ? 0 : __GCONV_IS_LAST);
        data_[0].__statep = &data_[0].__state;
        data_[1].__flags = __GCONV_IS_LAST;
        data_[1].__statep = &data_[1].__state;
        next_.what = std::strcmp(p.k->to, "ISO-10646/UTF8/") == 0 ? form::utf8
                     : std::strcmp(p.k->to, "INTERNAL") == 0      ? form::ucs4
                                                                  : form::big5;
        current_next = &next_;
    }
    ~driver() { gconv_end(&step_[0]); }
    driver(const driver&) = delete;
    driver& operator=(const driver&) = delete;

    outcome run(const hktest::call_plan& calls) {
        const hktest::entry_points ep{nullptr, iconv_call, nullptr};
        const hktest::outcome o = hktest::run_plan_on(ep, this, calls, p_.text);
        FUZZ_CHECK(o.status != -1, "no progress");
        FUZZ_CHECK(o.status != -2, "pointers outside the buffers given");
        FUZZ_CHECK(o.status != E2BIG, "the flush never finds room");
        outcome r;
        r.out = o.out + next_.taken;
        r.status = o.status == EILSEQ   ? __GCONV_ILLEGAL_INPUT
                   : o.status == EINVAL ? __GCONV_INCOMPLETE_INPUT
                                        : __GCONV_EMPTY_INPUT;
        r.stopped_at = o.status == 0 ? p_.text.size() : o.stopped_at;
        r.irreversible = irreversible_;
        return r;
    }

private:
    static size_t iconv_call(void* h, const char** inbuf, size_t* inleft, char** outbuf,
                             size_t* outleft) {
        auto* d = static_cast<driver*>(h);
        const int status = inbuf == nullptr ? d->flush(outbuf, outleft)
                                            : d->convert(inbuf, inleft, outbuf, outleft);
        switch (status) {
        case __GCONV_OK:
        case __GCONV_EMPTY_INPUT: return 0;
        case __GCONV_INCOMPLETE_INPUT: errno = EINVAL; break;
        case __GCONV_ILLEGAL_INPUT:
            errno = d->p_.flags & __GCONV_IGNORE_ERRORS ? E2BIG : EILSEQ;
            break;
        default: errno = E2BIG; break;
        }
        return static_cast<size_t>(-1);
    }

    // Our step's output for one call: the caller's buffer when it is last,
    // else a buffer of its own, with the caller's room as the next step's
    // budget.
    unsigned char* give_output(exact_block& own, char* out, size_t room) {
        auto* begin = reinterpret_cast<unsigned char*>(chained_ ? own.data() : out);
        data_[0].__outbuf = begin;
        data_[0].__outbufend = begin + (chained_ ? own.size() : room);
        next_.budget = room;
        return begin;
    }

    void take_output(unsigned char* begin, char** outbuf, size_t* outleft) {
        if (chained_) {
            FUZZ_CHECK(data_[0].__outbuf == begin, "a step not last moved its buffer");
            return;
        }
        const unsigned char* end = data_[0].__outbuf;
        FUZZ_CHECK(end >= begin && end <= begin + *outleft, "output past the room");
        const auto written = static_cast<size_t>(end - begin);
        *outbuf += written;
        *outleft -= written;
    }

    int convert(const char** inbuf, size_t* inleft, char** outbuf, size_t* outleft) {
        const auto* in_begin = reinterpret_cast<const unsigned char*>(*inbuf);
        const unsigned char* inptr = in_begin;
        const unsigned char* inend = in_begin + *inleft;
        exact_block own(p_.buffer);
        unsigned char* const out_begin = give_output(own, *outbuf, *outleft);
        size_t irreversible = 0;
        const int status = gconv(&step_[0], &data_[0], &inptr, inend, nullptr, &irreversible, 0, 0);
        irreversible_ += irreversible;
        FUZZ_CHECK(status == __GCONV_EMPTY_INPUT || status == __GCONV_FULL_OUTPUT ||
                       status == __GCONV_ILLEGAL_INPUT || status == __GCONV_INCOMPLETE_INPUT,
                   std::to_string(status));
        FUZZ_CHECK(inptr >= in_begin && inptr <= inend, "input pointer outside the input");
        FUZZ_CHECK(status != __GCONV_EMPTY_INPUT || inptr == inend, "empty input with input left");
        *inbuf = reinterpret_cast<const char*>(inptr);
        *inleft = static_cast<size_t>(inend - inptr);
        take_output(out_begin, outbuf, outleft);
        return status;
    }

    int flush(char** outbuf, size_t* outleft) {
        exact_block own(p_.buffer);
        unsigned char* const out_begin = give_output(own, *outbuf, *outleft);
        size_t irreversible = 0;  // a flush writes what is held: nothing irreversible
        const int status =
            gconv(&step_[0], &data_[0], nullptr, nullptr, nullptr, &irreversible, 1, 0);
        take_output(out_begin, outbuf, outleft);
        return status;
    }

    const plan& p_;
    bool chained_ = false;
    __gconv_step step_[2] = {};
    __gconv_step_data data_[2] = {};
    next_step next_;
    size_t irreversible_ = 0;
};

plan read_plan(const uint8_t* data, size_t size) {
    plan p;
    p.k = &kinds[(data[0] & 3) % 3];
    p.flags = ((data[0] & 4) ? __GCONV_TRANSLIT : 0) |
              ((data[0] & 8) ? __GCONV_IGNORE_ERRORS : 0);
    // glibc puts a step after ours only when ours reads Big5: a conversion
    // into BIG5-HKSCS2008 always ends there.
    p.chained = (data[0] & 0x10) != 0 && p.k != &kinds[0];
    p.buffer = 8 + 8 * static_cast<size_t>(data[0] >> 5);
    size_t at = 1;
    const size_t k = at < size ? data[at++] : 0;
    for (size_t i = 0; i < k && at + 1 < size; ++i, at += 2) {
        p.calls.pieces.push_back(data[at] & 0x7F ? data[at] & 0x7F : 1);
        p.calls.calls.push_back(
            {data[at + 1] == 255 ? hktest::AMPLE : static_cast<size_t>(data[at + 1])});
    }
    const bool into_big5 = p.k == &kinds[0];
    for (; at < size; ++at) {
        if (into_big5) {
            uint32_t v = values[data[at] % (sizeof values / sizeof values[0])];
            char bytes[4];
            std::memcpy(bytes, &v, 4);
            p.text.append(bytes, 4);
        } else {
            p.text += static_cast<char>(data[at]);
        }
    }
    return p;
}

}  // namespace

void hkfuzz::check_input(const uint8_t* data, size_t size) {
    if (size == 0) return;
    const plan p = read_plan(data, size);
    outcome whole;
    {
        driver d(p, true);
        whole = d.run(hktest::call_plan{});
    }
    outcome pieces;
    {
        driver d(p, false);
        pieces = d.run(p.calls);
    }
    const bool same = pieces.out == whole.out && pieces.status == whole.status &&
                      pieces.stopped_at == whole.stopped_at &&
                      pieces.irreversible == whole.irreversible;
    FUZZ_CHECK(same, std::string(p.k->from) + " to " + p.k->to + ", flags " +
                         std::to_string(p.flags) + (p.chained ? ", chained" : "") + ": whole " +
                         describe(whole) + "; pieces " + describe(pieces));
}
