// Stream target: converts an input the way a caller does, in pieces and with
// little output room, and compares the result with converting it in one go.
//
// Input layout:
//   bytes 0-1  behaviour word (little-endian), given to _icv_open_attr
//   byte  2    number of steps k
//   2k bytes   the steps, two bytes each (a, b), used in turn, cycling:
//                a & 0x7F  bytes appended to the input given so far when
//                          the caller needs more (0 counts as 1)
//                a & 0x80  append them even when the caller does not need more
//                b & 0x1F  output room of the call (31: ample)
//                b >> 5    what the caller does after the call:
//                          0-2 nothing; 3 nothing, or, when the behaviour
//                          word has the bit 0x80 (which has no effect of
//                          its own), a new behaviour word set by a control
//                          request: (a & 0x7F) << 8 | (b & 3); 4 a reset
//                          with an output buffer; 5 a reset without one;
//                          6 a reset whose output pointer is null; 7 a call
//                          with empty input
//   the rest   the text converted
// With no steps the text is converted in one call with ample room.
//
// After every call: the caller's four variables agree with each other and
// stay inside the buffers given (each call gets exact heap copies of its
// input and an output block of exactly its room), the result and errno agree
// with the state, and what is held is within bounds. E2BIG is continued with
// more room (growing while nothing fits), EINVAL by appending input, EILSEQ
// ends the run.
//
// Resets in the middle of the input write held characters early, so the
// reference is not one call over the whole input: it is one call with ample
// room over each stretch of input between the points where the caller reset
// with an output buffer (the input offset consumed at that moment), each
// followed by a reset with ample room. Resets without an output buffer change
// nothing that is written and are left out of the reference. Each successful
// call's result counts no more than the bytes it consumed; a failed call
// returns -1 and its count is lost, so the summed count equals the
// reference's for runs that end complete without a failed call, and is no
// larger for the others. A run whose behaviour word changes midway has no
// reference; only the checks after every call apply to it.
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_engine.h"

namespace {

using hkfuzz::exact_block;
using hkfuzz::failed;
using hkfuzz::hex;
using hkfuzz::state_of;

enum class after_call {
    nothing,
    set_flags,
    reset_with_output,
    reset_no_outbuf,
    reset_null_output,
    empty_call
};

constexpr unsigned FLAG_CHANGES = 0x80;

struct step {
    unsigned new_flags;
    size_t piece;
    bool append_always;
    size_t room;  // SIZE_MAX: ample
    after_call then;
};

struct plan {
    unsigned flags = 0;
    std::vector<step> steps;
    std::string text;
};

plan parse(const uint8_t* data, size_t size) {
    plan p;
    const step whole{0, SIZE_MAX, false, SIZE_MAX, after_call::nothing};
    if (size < 3) {
        p.text.assign(reinterpret_cast<const char*>(data), size);
        p.steps.push_back(whole);
        return p;
    }
    p.flags = static_cast<unsigned>(data[0]) | static_cast<unsigned>(data[1]) << 8;
    size_t k = data[2];
    size_t pos = 3;
    for (; k > 0 && pos + 2 <= size; --k, pos += 2) {
        const uint8_t a = data[pos];
        const uint8_t b = data[pos + 1];
        step s;
        s.new_flags = static_cast<unsigned>(a & 0x7F) << 8 | (b & 3);
        s.piece = a & 0x7F ? a & 0x7F : 1;
        s.append_always = (a & 0x80) != 0;
        s.room = (b & 0x1F) == 0x1F ? SIZE_MAX : b & 0x1F;
        switch (b >> 5) {
        case 4: s.then = after_call::reset_with_output; break;
        case 5: s.then = after_call::reset_no_outbuf; break;
        case 6: s.then = after_call::reset_null_output; break;
        case 7: s.then = after_call::empty_call; break;
        case 3:
            s.then = p.flags & FLAG_CHANGES ? after_call::set_flags : after_call::nothing;
            break;
        default: s.then = after_call::nothing; break;
        }
        p.steps.push_back(s);
    }
    p.text.assign(reinterpret_cast<const char*>(data) + pos, size - pos);
    if (p.steps.empty()) p.steps.push_back(whole);
    return p;
}

struct outcome {
    std::string out;
    size_t count = 0;
    int status = 0;         // 0, EILSEQ or EINVAL
    size_t stopped_at = 0;  // input offset not consumed when it stopped
};

struct call_result {
    size_t result;
    int err;
    size_t consumed;
    size_t written;
};

class run_context {
public:
    run_context(const plan& p, const char* role) : plan_(p), role_(role) {}

    std::string describe(const std::string& what) const {
        return std::string(role_) + ": " + what + "; flags 0x" + to_hex(plan_.flags) + ", text [" +
               hex(plan_.text) + "]";
    }

private:
    static std::string to_hex(unsigned v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%x", v);
        return buf;
    }
    const plan& plan_;
    const char* role_;
};

// One converting call over text[start, avail) with `room` bytes of output,
// checked as the caller's variables and the state must look afterwards.
call_result convert_call(void* h, const std::string& text, size_t start, size_t avail, size_t room,
                         std::string& out, const run_context& ctx) {
    exact_block in(std::string_view(text).substr(start, avail - start));
    exact_block buf(room);
    const char* inp = in.data();
    size_t inleft = in.size();
    char* outp = buf.data();
    size_t outleft = room;
    errno = 0;
    const size_t r = _icv_iconv(h, &inp, &inleft, &outp, &outleft);
    const int err = errno;
    const generic_iconv_state* st = state_of(h);

    const std::string where = "call at offset " + std::to_string(start) + " with " +
                              std::to_string(avail - start) + " bytes and room " +
                              std::to_string(room);
    FUZZ_CHECK(inp >= in.data() && inp <= in.data() + in.size(), ctx.describe(where));
    FUZZ_CHECK(outp >= buf.data() && outp <= buf.data() + room, ctx.describe(where));
    const size_t consumed = static_cast<size_t>(inp - in.data());
    const size_t written = static_cast<size_t>(outp - buf.data());
    FUZZ_CHECK(inleft == in.size() - consumed, ctx.describe(where));
    FUZZ_CHECK(outleft == room - written, ctx.describe(where));
    out.append(buf.data(), written);

    if (r == failed) {
        FUZZ_CHECK(err == E2BIG || err == EINVAL || err == EILSEQ,
                   ctx.describe(where + ": errno " + std::to_string(err)));
        FUZZ_CHECK(st->_errno == err, ctx.describe(where + ": state status differs from errno"));
        // Nothing the engine writes for one input character comes near this.
        FUZZ_CHECK(err != E2BIG || outleft < 300, ctx.describe(where + ": E2BIG with room left"));
        FUZZ_CHECK(err != EINVAL || inleft < 6,
                   ctx.describe(where + ": EINVAL before the last character"));
        // Held characters stand before the invalid bytes and come out first.
        FUZZ_CHECK(err != EILSEQ || hkfuzz::held_characters(h) == 0,
                   ctx.describe(where + ": characters still held at EILSEQ"));
    } else {
        FUZZ_CHECK(inleft == 0, ctx.describe(where + ": success with input left"));
        FUZZ_CHECK(st->_errno == 0, ctx.describe(where + ": success with a status set"));
    }
    FUZZ_CHECK(st->comp_buf_len < 4 && st->hex_buf_len < 6,
               ctx.describe(where + ": held buffers overrun"));
    FUZZ_CHECK(st->comp_buf_len == 0 || st->hex_buf_len == 0,
               ctx.describe(where + ": a composition and an escape held at once"));
    return {r, err, consumed, written};
}

// A reset with an output buffer of `room` bytes, repeated with more room
// while the held characters do not fit.
void reset_with_output(void* h, size_t room, std::string& out, const run_context& ctx) {
    for (int tries = 0;; ++tries) {
        FUZZ_CHECK(tries < 64, ctx.describe("a reset never finds room"));
        exact_block buf(room);
        char* outp = buf.data();
        size_t outleft = room;
        size_t untouched = 12345;
        const unsigned held_before = hkfuzz::held_characters(h);
        errno = 0;
        const size_t r = _icv_iconv(h, nullptr, &untouched, &outp, &outleft);
        const int err = errno;
        const std::string where = "reset with room " + std::to_string(room);
        FUZZ_CHECK(outp >= buf.data() && outp <= buf.data() + room, ctx.describe(where));
        const size_t written = static_cast<size_t>(outp - buf.data());
        FUZZ_CHECK(outleft == room - written, ctx.describe(where));
        FUZZ_CHECK(untouched == 12345, ctx.describe(where + ": input count changed"));
        out.append(buf.data(), written);
        if (r != failed) {
            FUZZ_CHECK(r == 0, ctx.describe(where + ": result not 0"));
            FUZZ_CHECK(hkfuzz::held_characters(h) == 0, ctx.describe(where + ": still holding"));
            FUZZ_CHECK(held_before > 0 || written == 0,
                       ctx.describe(where + ": wrote with nothing held"));
            return;
        }
        FUZZ_CHECK(err == E2BIG, ctx.describe(where + ": errno " + std::to_string(err)));
        ++room;
    }
}

// A reset that has no output buffer: nothing written, held characters kept.
void reset_without_output(void* h, bool null_outbuf, const run_context& ctx) {
    const generic_iconv_state* st = state_of(h);
    const unsigned comp_before = st->comp_buf_len;
    const unsigned hex_before = st->hex_buf_len;
    size_t untouched = 12345;
    size_t room = 777;
    char* null_out = nullptr;
    const char* null_in = nullptr;
    const size_t r = null_outbuf ? _icv_iconv(h, nullptr, &untouched, nullptr, &room)
                                 : _icv_iconv(h, &null_in, &untouched, &null_out, &room);
    FUZZ_CHECK(r == 0, ctx.describe("reset without output failed"));
    FUZZ_CHECK(untouched == 12345 && room == 777 && null_out == nullptr,
               ctx.describe("reset without output changed the caller's variables"));
    FUZZ_CHECK(st->comp_buf_len == comp_before && st->hex_buf_len == hex_before,
               ctx.describe("reset without output changed what is held"));
}

// A converting call with a non-null input pointer and no input: it converts
// nothing and counts nothing.
void empty_call(void* h, size_t room, const run_context& ctx) {
    exact_block in(0);
    exact_block buf(room);
    const char* inp = in.data();
    size_t inleft = 0;
    char* outp = buf.data();
    size_t outleft = room;
    const size_t r = _icv_iconv(h, &inp, &inleft, &outp, &outleft);
    FUZZ_CHECK(r == 0, ctx.describe("a call with empty input did not return 0"));
    FUZZ_CHECK(inp == in.data() && inleft == 0 && outp == buf.data() && outleft == room,
               ctx.describe("a call with empty input moved the caller's variables"));
}

struct pieces_run {
    outcome result;
    std::vector<size_t> reset_offsets;  // where resets with output wrote held characters
    bool count_comparable = true;  // no converting call failed: the summed count is whole
    bool flags_changed = false;
};

pieces_run convert_in_pieces(const plan& p) {
    const run_context ctx(p, "pieces");
    pieces_run run;
    outcome& o = run.result;
    void* h = _icv_open_attr(static_cast<int>(p.flags), nullptr);
    FUZZ_CHECK(h != reinterpret_cast<void*>(-1), ctx.describe("open failed"));
    const std::string& text = p.text;
    const size_t ample = hkfuzz::ample_room(text.size());
    size_t start = 0;
    size_t avail = 0;
    size_t next = 0;
    size_t min_room = 0;       // grows while a call can write nothing at all
    int last_error = 0;        // errno of the last converting call, 0 after success
    const size_t max_calls = 64 * text.size() + 4096;

    for (size_t calls = 0;; ++calls) {
        FUZZ_CHECK(calls < max_calls, ctx.describe("no progress"));
        const step& s = p.steps[next++ % p.steps.size()];
        if (start == avail || last_error == EINVAL || s.append_always) {
            if (avail < text.size()) {
                avail += std::min(s.piece, text.size() - avail);
            } else if (start == avail) {
                break;
            } else if (last_error == EINVAL) {
                o.status = EINVAL;
                o.stopped_at = start;
                break;
            }
        }
        const size_t room = std::max(s.room == SIZE_MAX ? ample : s.room, min_room);
        const call_result c = convert_call(h, text, start, avail, room, o.out, ctx);
        start += c.consumed;
        if (c.result != failed) {
            FUZZ_CHECK(c.result <= c.consumed,
                       ctx.describe("count above the bytes converted: " + std::to_string(c.result)));
            o.count += c.result;
            last_error = 0;
            min_room = 0;
        } else {
            last_error = c.err;
            run.count_comparable = false;
            if (c.err == EILSEQ) {
                o.status = EILSEQ;
                o.stopped_at = start;
                o.count = 0;
                _icv_close(h);
                return run;
            }
            const bool progress = c.consumed > 0 || c.written > 0;
            if (c.err == E2BIG) min_room = progress ? 0 : room + 1;
        }

        switch (s.then) {
        case after_call::nothing:
            break;
        case after_call::set_flags: {
            int value = static_cast<int>(s.new_flags);
            FUZZ_CHECK(_icv_iconvctl(h, ICVCTL_SET_FLAGS, &value) == 0, ctx.describe("set flags"));
            int read = -1;
            FUZZ_CHECK(_icv_iconvctl(h, ICVCTL_GET_FLAGS, &read) == 0 && read == value,
                       ctx.describe("flags read back"));
            run.flags_changed = true;
            break;
        }
        case after_call::reset_with_output:
        case after_call::reset_no_outbuf:
        case after_call::reset_null_output:
            if (s.then == after_call::reset_with_output) {
                reset_with_output(h, s.room == SIZE_MAX ? ample : s.room, o.out, ctx);
                run.reset_offsets.push_back(start);
            } else {
                reset_without_output(h, s.then == after_call::reset_no_outbuf, ctx);
            }
            break;
        case after_call::empty_call:
            empty_call(h, s.room == SIZE_MAX ? ample : s.room, ctx);
            break;
        }
    }
    if (o.status == 0) reset_with_output(h, p.steps[0].room == SIZE_MAX ? ample : p.steps[0].room,
                                         o.out, ctx);
    _icv_close(h);
    return run;
}

// One call with ample room over each stretch between the reset points, each
// followed by a reset with ample room.
outcome convert_reference(const plan& p, const std::vector<size_t>& reset_offsets) {
    const run_context ctx(p, "reference");
    outcome o;
    void* h = _icv_open_attr(static_cast<int>(p.flags), nullptr);
    FUZZ_CHECK(h != reinterpret_cast<void*>(-1), ctx.describe("open failed"));
    const std::string& text = p.text;
    std::vector<size_t> ends(reset_offsets);
    ends.push_back(text.size());
    size_t start = 0;
    for (size_t i = 0; i < ends.size(); ++i) {
        const size_t end = ends[i];
        const bool last = i + 1 == ends.size();
        if (end > start) {
            const call_result c =
                convert_call(h, text, start, end, hkfuzz::ample_room(end - start), o.out, ctx);
            start += c.consumed;
            if (c.result == failed) {
                // The pieces went past this stretch, so it must convert whole.
                FUZZ_CHECK(last && c.err != E2BIG,
                           ctx.describe("stretch to " + std::to_string(end) + " failed with " +
                                        std::to_string(c.err)));
                o.status = c.err;
                o.stopped_at = start;
                o.count = 0;
                _icv_close(h);
                return o;
            }
            o.count += c.result;
        }
        reset_with_output(h, hkfuzz::ample_room(0), o.out, ctx);
    }
    _icv_close(h);
    return o;
}

}  // namespace

void hkfuzz::check_input(const uint8_t* data, size_t size) {
    const plan p = parse(data, size);
    const pieces_run pieces = convert_in_pieces(p);
    if (pieces.flags_changed) return;
    const outcome ref = convert_reference(p, pieces.reset_offsets);
    const run_context ctx(p, "comparison");
    std::string cuts;
    for (size_t r : pieces.reset_offsets) cuts += std::to_string(r) + " ";
    const std::string detail = "resets at {" + cuts + "}: pieces [" + hex(pieces.result.out) +
                               "] status " + std::to_string(pieces.result.status) + " at " +
                               std::to_string(pieces.result.stopped_at) + " count " +
                               std::to_string(pieces.result.count) + "; reference [" + hex(ref.out) +
                               "] status " + std::to_string(ref.status) + " at " +
                               std::to_string(ref.stopped_at) + " count " +
                               std::to_string(ref.count);
    FUZZ_CHECK(pieces.result.status == ref.status && pieces.result.stopped_at == ref.stopped_at,
               ctx.describe(detail));
    FUZZ_CHECK(pieces.result.out == ref.out, ctx.describe(detail));
    if (ref.status == 0)
        FUZZ_CHECK(pieces.count_comparable ? pieces.result.count == ref.count
                                           : pieces.result.count <= ref.count,
                   ctx.describe(detail));
}
