// Stream target: converts an input the way a caller does, in pieces and with
// little output room, and compares the result with converting it in one go.
//
// Input layout:
//   bytes 0-1  behaviour word (little-endian), given to _icv_open_attr
//   byte  2    number of steps k
//   2k bytes   the steps, two bytes each (a, b), used in turn, cycling:
//                a & 0x7F  a piece of input: the pieces are appended in
//                          turn to the input given so far whenever the
//                          caller needs more (0 counts as 1)
//                a & 0x80  append the next piece before this call even
//                          when the caller does not need more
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
// The calls are made by the tests' plan runner (tests/helpers/split_convert.h),
// which gives each call exact heap copies of its input and an output block
// of exactly its room, continues E2BIG with more room (growing while nothing
// fits) and EINVAL by appending input, and ends the run at EILSEQ. After
// every call: the caller's four variables agree with each other and stay
// inside the buffers given, the result and errno agree with the state, and
// what is held is within bounds.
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
#include "tests/helpers/split_convert.h"

namespace {

using hkfuzz::failed;
using hkfuzz::hex;
using hkfuzz::state_of;
using hktest::call_view;
using hktest::then_do;

constexpr unsigned FLAG_CHANGES = 0x80;

struct stream_case {
    hktest::call_plan plan;
    std::string text;
};

then_do after_call(uint8_t b) {
    switch (b >> 5) {
    case 4: return then_do::reset;
    case 5: return then_do::reset_no_outbuf;
    case 6: return then_do::reset_null_output;
    case 7: return then_do::empty_call;
    default: return then_do::nothing;
    }
}

stream_case parse(const uint8_t* data, size_t size) {
    stream_case c;
    if (size < 3) {
        c.text.assign(reinterpret_cast<const char*>(data), size);
        return c;
    }
    const unsigned flags = static_cast<unsigned>(data[0]) | static_cast<unsigned>(data[1]) << 8;
    c.plan.flags = static_cast<int>(flags);
    size_t k = data[2];
    size_t pos = 3;
    for (; k > 0 && pos + 2 <= size; --k, pos += 2) {
        const uint8_t a = data[pos];
        const uint8_t b = data[pos + 1];
        hktest::call_step s;
        if (b >> 5 == 3 && (flags & FLAG_CHANGES)) s.new_flags = (a & 0x7F) << 8 | (b & 3);
        s.more_input = (a & 0x80) != 0;
        s.room = (b & 0x1F) == 0x1F ? hktest::AMPLE : b & 0x1F;
        s.then = after_call(b);
        c.plan.pieces.push_back(a & 0x7F ? a & 0x7F : 1);
        c.plan.calls.push_back(s);
    }
    c.text.assign(reinterpret_cast<const char*>(data) + pos, size - pos);
    return c;
}

std::string to_hex(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

std::string where(const call_view& v) {
    switch (v.what) {
    case call_view::convert:
        return "call at offset " + std::to_string(v.offset) + " with " + std::to_string(v.given) +
               " bytes and room " + std::to_string(v.room);
    case call_view::reset: return "reset with room " + std::to_string(v.room);
    case call_view::reset_no_outbuf: return "reset with a null output buffer";
    case call_view::reset_null_output: return "reset with a null output pointer";
    case call_view::empty_call: return "call with empty input";
    case call_view::set_flags: return "set flags";
    }
    return "?";
}

// The checks after every operation of a run, on what the caller sees and
// on what the conversion holds.
class call_checks {
public:
    call_checks(const stream_case& c, const char* role, bool reference)
        : case_(c), role_(role), reference_(reference) {}

    std::string describe(const std::string& what) const {
        return std::string(role_) + ": " + what + "; flags 0x" +
               to_hex(static_cast<unsigned>(case_.plan.flags)) + ", text [" + hex(case_.text) + "]";
    }

    void operator()(const call_view& v) {
        const std::string at = where(v);
        FUZZ_CHECK(v.variables_agree, describe(at + ": the caller's variables"));
        switch (v.what) {
        case call_view::convert: check_convert(v, at); break;
        case call_view::reset: check_reset(v, at); break;
        case call_view::reset_no_outbuf:
        case call_view::reset_null_output:
            FUZZ_CHECK(v.result == 0, describe(at + " failed"));
            FUZZ_CHECK(hkfuzz::held_characters(v.handle) == held_,
                       describe(at + ": changed what is held"));
            break;
        case call_view::empty_call:
            FUZZ_CHECK(v.result == 0, describe(at + " did not return 0"));
            break;
        case call_view::set_flags: break;
        }
        held_ = hkfuzz::held_characters(v.handle);
    }

private:
    void check_convert(const call_view& v, const std::string& at) const {
        const generic_iconv_state* st = state_of(v.handle);
        const size_t inleft = v.given - v.consumed;
        if (v.result == failed) {
            FUZZ_CHECK(v.err == E2BIG || v.err == EINVAL || v.err == EILSEQ,
                       describe(at + ": errno " + std::to_string(v.err)));
            FUZZ_CHECK(st->_errno == v.err, describe(at + ": state status differs from errno"));
            // Nothing the engine writes for one input character comes near this.
            FUZZ_CHECK(v.err != E2BIG || v.room - v.written < 300,
                       describe(at + ": E2BIG with room left"));
            FUZZ_CHECK(v.err != EINVAL || inleft < 6,
                       describe(at + ": EINVAL before the last character"));
            // Held characters stand before the invalid bytes and come out first.
            FUZZ_CHECK(v.err != EILSEQ || hkfuzz::held_characters(v.handle) == 0,
                       describe(at + ": characters still held at EILSEQ"));
            // The reference's stretches end where the pieces were reset, so
            // all but the last must convert whole.
            FUZZ_CHECK(!reference_ || (v.offset + v.given == case_.text.size() && v.err != E2BIG),
                       describe(at + ": a stretch of the reference failed"));
        } else {
            FUZZ_CHECK(inleft == 0, describe(at + ": success with input left"));
            FUZZ_CHECK(st->_errno == 0, describe(at + ": success with a status set"));
            FUZZ_CHECK(v.result <= v.consumed,
                       describe(at + ": count above the bytes converted: " +
                                std::to_string(v.result)));
        }
        FUZZ_CHECK(st->comp_buf_len < 4 && st->hex_buf_len < 6,
                   describe(at + ": held buffers overrun"));
        FUZZ_CHECK(st->comp_buf_len == 0 || st->hex_buf_len == 0,
                   describe(at + ": a composition and an escape held at once"));
    }

    void check_reset(const call_view& v, const std::string& at) const {
        if (v.result == failed) {
            FUZZ_CHECK(v.err == E2BIG, describe(at + ": errno " + std::to_string(v.err)));
            return;
        }
        FUZZ_CHECK(v.result == 0, describe(at + ": result not 0"));
        FUZZ_CHECK(hkfuzz::held_characters(v.handle) == 0, describe(at + ": still holding"));
        FUZZ_CHECK(held_ > 0 || v.written == 0, describe(at + ": wrote with nothing held"));
    }

    const stream_case& case_;
    const char* role_;
    bool reference_;
    unsigned held_ = 0;  // what the conversion held before the operation
};

hktest::outcome run(const stream_case& c, const hktest::call_plan& plan, const char* role,
                    bool reference) {
    call_checks checks(c, role, reference);
    const hktest::outcome o = hktest::run_plan(
        hktest::static_engine(), plan, c.text, [&](const call_view& v) { checks(v); });
    FUZZ_CHECK(o.status != -1, checks.describe("no progress"));
    FUZZ_CHECK(o.status != -2, checks.describe("a call broke the caller's contract"));
    FUZZ_CHECK(o.status == 0 || o.status == EILSEQ || o.status == EINVAL,
               checks.describe("ended with status " + std::to_string(o.status)));
    return o;
}

// One call with ample room over each stretch between the points where the
// pieces were reset with output, each but the last followed by a reset with
// ample room; the last ends as the pieces do (a reset when it converts,
// none when it stops). Empty stretches are left out: a reset right after a
// reset, or before any input, writes nothing.
hktest::call_plan reference_plan(const stream_case& c, const std::vector<size_t>& reset_offsets) {
    hktest::call_plan plan;
    plan.flags = c.plan.flags;
    size_t at = 0;
    for (size_t r : reset_offsets) {
        if (r == at) continue;
        plan.pieces.push_back(r - at);
        plan.calls.push_back({hktest::AMPLE, false, then_do::reset});
        at = r;
    }
    plan.pieces.push_back(SIZE_MAX);  // the rest
    plan.calls.push_back({hktest::AMPLE, false, then_do::nothing});
    return plan;
}

std::string show(const hktest::outcome& o) {
    return "[" + hex(o.out) + "] status " + std::to_string(o.status) + " at " +
           std::to_string(o.stopped_at) + " count " + std::to_string(o.count);
}

}  // namespace

void hkfuzz::check_input(const uint8_t* data, size_t size) {
    const stream_case c = parse(data, size);
    const hktest::outcome pieces = run(c, c.plan, "pieces", false);
    if (pieces.flags_changed) return;
    const hktest::outcome ref = run(c, reference_plan(c, pieces.reset_offsets), "reference", true);
    const call_checks ctx(c, "comparison", false);
    std::string cuts;
    for (size_t r : pieces.reset_offsets) cuts += std::to_string(r) + " ";
    const std::string detail =
        "resets at {" + cuts + "}: pieces " + show(pieces) + "; reference " + show(ref);
    FUZZ_CHECK(pieces.status == ref.status && pieces.stopped_at == ref.stopped_at,
               ctx.describe(detail));
    FUZZ_CHECK(pieces.out == ref.out, ctx.describe(detail));
    if (ref.status == 0)
        FUZZ_CHECK(pieces.failed_calls == 0 ? pieces.count == ref.count : pieces.count <= ref.count,
                   ctx.describe(detail));
}
