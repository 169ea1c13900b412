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
//                a & 0x7F  bytes appended to the input when more is needed
//                          (0 counts as 1)
//                b         output room of the call (last step) or bytes the
//                          next step takes (next step); 255: ample
//   the rest   the text; into BIG5-HKSCS2008 each byte is one UCS-4 value,
//              picked from characters that take every path
// After every call: the pointers stay within what was given and the status
// is one the step may return. At the end the output, the place where it
// stopped (EILSEQ without //IGNORE, or a cut-off character at the end) and
// the count of irreversible conversions equal those of the one call.
#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_engine.h"
#include "gconv/gconv_step.h"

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

struct plan_step {
    size_t piece;
    size_t room;  // SIZE_MAX: ample
};

struct plan {
    const kind* k;
    int flags;  // __GCONV_TRANSLIT, __GCONV_IGNORE_ERRORS
    bool chained;
    size_t buffer;
    std::vector<plan_step> steps;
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

class driver {
public:
    driver(const plan& p, bool whole) : p_(p), whole_(whole) {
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

    outcome run() {
        outcome o;
        const std::string& text = p_.text;
        size_t start = 0;
        size_t avail = whole_ ? text.size() : 0;
        size_t grow = 0;  // more room while a call can do nothing
        int last = __GCONV_EMPTY_INPUT;
        for (size_t n = 0; n < 64 * text.size() + 1024; ++n) {
            const plan_step s = whole_ || p_.steps.empty() ? plan_step{SIZE_MAX, SIZE_MAX}
                                                           : p_.steps[n % p_.steps.size()];
            if (start == avail || last == __GCONV_INCOMPLETE_INPUT) {
                if (avail == text.size()) break;
                avail += std::min(std::max<size_t>(s.piece, 1), text.size() - avail);
            }
            const size_t out_before = written();
            const size_t room = s.room == SIZE_MAX ? SIZE_MAX : s.room + grow;
            const size_t consumed = call(text, start, avail, room, &o);
            start += consumed;
            last = status_;
            const bool progress = consumed > 0 || written() > out_before;
            grow = progress ? 0 : grow + 1;
            if (status_ == __GCONV_ILLEGAL_INPUT && !(p_.flags & __GCONV_IGNORE_ERRORS)) {
                o.status = status_;
                o.stopped_at = start;
                return finish(o, false);
            }
            if (status_ == __GCONV_INCOMPLETE_INPUT && avail == text.size()) {
                o.status = status_;
                o.stopped_at = start;
                return finish(o, false);
            }
        }
        o.stopped_at = start;
        return finish(o, true);
    }

private:
    size_t written() const { return out_.size() + next_.taken.size(); }

    // One converting call over text[start, avail): exact copies of the
    // input and of the output room. Returns the bytes consumed.
    size_t call(const std::string& text, size_t start, size_t avail, size_t room, outcome* o) {
        exact_block in(std::string_view(text).substr(start, avail - start));
        const auto* in_begin = reinterpret_cast<const unsigned char*>(in.data());
        const unsigned char* inptr = in_begin;
        const unsigned char* inend = in_begin + in.size();
        const size_t ample = hkfuzz::ample_room(in.size());
        exact_block out(chained_ ? p_.buffer : (room == SIZE_MAX ? ample : room));
        unsigned char* const out_begin = give_output(out, room);
        size_t irreversible = 0;
        status_ = gconv(&step_[0], &data_[0], &inptr, inend, nullptr, &irreversible, 0, 0);
        o->irreversible += irreversible;
        FUZZ_CHECK(status_ == __GCONV_EMPTY_INPUT || status_ == __GCONV_FULL_OUTPUT ||
                       status_ == __GCONV_ILLEGAL_INPUT || status_ == __GCONV_INCOMPLETE_INPUT,
                   std::to_string(status_));
        FUZZ_CHECK(inptr >= in_begin && inptr <= inend, "input pointer outside the input");
        FUZZ_CHECK(status_ != __GCONV_EMPTY_INPUT || inptr == inend, "empty input with input left");
        if (chained_) {
            FUZZ_CHECK(data_[0].__outbuf == out_begin, "a step not last moved its buffer");
        } else {
            const unsigned char* end = data_[0].__outbuf;
            FUZZ_CHECK(end >= out_begin && end <= out_begin + out.size(), "output past the room");
            out_.append(out.data(), static_cast<size_t>(data_[0].__outbuf - out_begin));
        }
        return static_cast<size_t>(inptr - in_begin);
    }

    // Our step's output buffer for one call, and the next step's budget.
    unsigned char* give_output(exact_block& out, size_t room) {
        auto* begin = reinterpret_cast<unsigned char*>(out.data());
        data_[0].__outbuf = begin;
        data_[0].__outbufend = begin + out.size();
        next_.budget = room;
        return begin;
    }

    int flush_call(size_t room) {
        exact_block out(chained_ ? p_.buffer : room);
        unsigned char* const out_begin = give_output(out, room);
        size_t irreversible = 0;
        const int status =
            gconv(&step_[0], &data_[0], nullptr, nullptr, nullptr, &irreversible, 1, 0);
        if (!chained_) out_.append(out.data(), static_cast<size_t>(data_[0].__outbuf - out_begin));
        return status;
    }

    outcome finish(outcome o, bool complete) {
        if (complete) {
            size_t room = whole_ || p_.steps.empty() ? 64 : std::min<size_t>(p_.steps[0].room, 64);
            int status = __GCONV_FULL_OUTPUT;
            for (int tries = 0; tries < 64 && status != __GCONV_OK; ++tries, ++room)
                status = flush_call(room);
            FUZZ_CHECK(status == __GCONV_OK, "the flush never finds room");
        }
        o.out = out_ + next_.taken;
        return o;
    }

    const plan& p_;
    bool whole_;
    bool chained_ = false;
    __gconv_step step_[2] = {};
    __gconv_step_data data_[2] = {};
    next_step next_;
    std::string out_;
    int status_ = 0;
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
    for (size_t i = 0; i < k && at + 1 < size; ++i, at += 2)
        p.steps.push_back({static_cast<size_t>(data[at] & 0x7F),
                           data[at + 1] == 255 ? SIZE_MAX : static_cast<size_t>(data[at + 1])});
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
        whole = d.run();
    }
    outcome pieces;
    {
        driver d(p, false);
        pieces = d.run();
    }
    const bool same = pieces.out == whole.out && pieces.status == whole.status &&
                      pieces.stopped_at == whole.stopped_at &&
                      pieces.irreversible == whole.irreversible;
    FUZZ_CHECK(same, std::string(p.k->from) + " to " + p.k->to + ", flags " +
                         std::to_string(p.flags) + (p.chained ? ", chained" : "") + ": whole " +
                         describe(whole) + "; pieces " + describe(pieces));
}
