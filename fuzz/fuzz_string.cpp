// Whole-string target: _icv_iconvstr with each of the four string-flag
// combinations, with ample room and with little room, and with bits above
// the two string flags, which must make no difference.
//
// Input layout:
//   byte 0     bits added above the string flags (shifted left by 2)
//   byte 1     an output room to try besides those derived from the result
//   the rest   the string
//
// Checked for each combination:
// - the two lengths stay within what was given and the output block (of
//   exactly the room given) is not overrun; result and errno are one of
//   the outcomes the call can have;
// - with more room than the ample output's size the outcome is that of the
//   ample call; with exactly that room too, or E2BIG with the same bytes when
//   input is left behind the last byte (a NUL); with less room the call
//   fails, writes a prefix of the ample output and consumes no more;
// - for a string without NUL, the outcome agrees with a conversion through
//   _icv_open_attr with the same flags, one call and a reset: string mode
//   differs from it only at a NUL and at a character cut off at the end.
#include <cerrno>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_engine.h"
#include "tests/helpers/split_convert.h"

namespace {

using hkfuzz::exact_block;
using hkfuzz::failed;
using hkfuzz::hex;

constexpr int SKIP_NUL = GEN_SKIP_NUL;
constexpr int REPLACE_ILLEGAL = GEN_ILLEGAL_REPLACE_CHAR;

struct string_outcome {
    size_t result;
    int err;  // errno when result is -1, else 0
    std::string out;
    size_t inleft;
    size_t outleft;

    bool operator==(const string_outcome&) const = default;
};

std::string describe(const std::string& text, int flags, size_t room, const std::string& what) {
    return what + "; string [" + hex(text) + "] flags " + std::to_string(flags) + " room " +
           std::to_string(room);
}

std::string show(const string_outcome& o) {
    return "{result " + std::to_string(static_cast<long long>(o.result)) + " errno " +
           std::to_string(o.err) + " out [" + hex(o.out) + "] inleft " + std::to_string(o.inleft) +
           " outleft " + std::to_string(o.outleft) + "}";
}

string_outcome convert_string(const std::string& text, int flags, size_t room) {
    exact_block in(text);
    exact_block out(room);
    size_t inleft = text.size();
    size_t outleft = room;
    errno = 0;
    const size_t r = _icv_iconvstr(in.data(), &inleft, out.data(), &outleft, flags);
    const int err = r == failed ? errno : 0;
    FUZZ_CHECK(inleft <= text.size() && outleft <= room, describe(text, flags, room, "lengths"));
    const string_outcome o{r, err, std::string(out.data(), room - outleft), inleft, outleft};
    if (r == failed) {
        FUZZ_CHECK(err == E2BIG || err == EILSEQ || err == EINVAL,
                   describe(text, flags, room, "errno " + std::to_string(err)));
        FUZZ_CHECK(err != EINVAL || (inleft > 0 && inleft < 6),
                   describe(text, flags, room, "EINVAL away from the end: " + show(o)));
        FUZZ_CHECK(err != EINVAL || !(flags & REPLACE_ILLEGAL),
                   describe(text, flags, room, "EINVAL though cut-off input is replaced"));
        FUZZ_CHECK(err != EILSEQ || !(flags & REPLACE_ILLEGAL),
                   describe(text, flags, room, "EILSEQ though illegal input is replaced"));
    } else {
        FUZZ_CHECK(r <= text.size(), describe(text, flags, room, "count: " + show(o)));
        // Success stops only at the end or, without SKIP_NUL, at a NUL.
        FUZZ_CHECK(inleft == 0 ||
                       (!(flags & SKIP_NUL) && text[text.size() - inleft] == '\0'),
                   describe(text, flags, room, "success with input left: " + show(o)));
    }
    return o;
}

// What the same flags give through an open conversion: one call with ample
// room, then a reset (also after EILSEQ and EINVAL, as the string call
// flushes then too), made by the tests' plan runner.
struct stream_outcome {
    size_t result;
    int err;
    std::string out;    // written by the converting call and the reset
    size_t stopped_at;  // input offset not consumed
};

stream_outcome convert_stream(const std::string& text, int flags) {
    hktest::call_plan plan;
    plan.flags = flags;
    plan.flush_at_stop = true;
    const hktest::outcome o =
        hktest::run_plan(hktest::static_engine(), plan, text, [&](const hktest::call_view& v) {
            FUZZ_CHECK(v.variables_agree, describe(text, flags, v.room, "the caller's variables"));
            FUZZ_CHECK(v.result != failed || v.err != E2BIG,
                       describe(text, flags, v.room, "E2BIG with ample room"));
            FUZZ_CHECK(v.what != hktest::call_view::reset || v.result == 0,
                       describe(text, flags, v.room, "reset failed"));
        });
    FUZZ_CHECK(o.status == 0 || o.status == EILSEQ || o.status == EINVAL,
               describe(text, flags, 0, "the run ended with status " + std::to_string(o.status)));
    if (o.status == 0) return {o.count, 0, o.out, text.size()};
    return {failed, o.status, o.out, o.stopped_at};
}

// What the target writes for illegal input with REPLACE_ILLEGAL: the byte FF
// begins no character in either encoding.
const std::string& replacement() {
    static const std::string bytes = [] {
        const stream_outcome s = convert_stream("\xff", REPLACE_ILLEGAL);
        FUZZ_CHECK(s.result != failed && !s.out.empty(), "no replacement for FF");
        return s.out;
    }();
    return bytes;
}

void compare_with_stream(const std::string& text, int flags, const string_outcome& str) {
    const stream_outcome s = convert_stream(text, flags);
    const std::string& written = s.out;
    const std::string detail = "stream {result " +
                               std::to_string(static_cast<long long>(s.result)) + " errno " +
                               std::to_string(s.err) + " out [" + hex(s.out) + "] stopped at " +
                               std::to_string(s.stopped_at) + "} string " + show(str);
    const auto check = [&](bool ok) {
        FUZZ_CHECK(ok, describe(text, flags, hkfuzz::ample_room(text.size()), detail));
    };
    if (s.err != EINVAL) {
        // Whole input converted, or stopped at invalid input: the same in both.
        check(str.result == s.result && str.err == s.err && str.out == written &&
              str.inleft == text.size() - s.stopped_at);
    } else if (flags & REPLACE_ILLEGAL) {
        // The cut-off character becomes the replacement character behind
        // what the conversion held, and the rest counts as consumed.
        check(str.result != failed && str.out == written + replacement() && str.inleft == 0);
    } else {
        check(str.result == failed && str.err == EINVAL && str.out == written &&
              str.inleft == text.size() - s.stopped_at);
    }
}

void check_room(const std::string& text, int flags, const string_outcome& ample, size_t room) {
    const string_outcome o = convert_string(text, flags, room);
    const size_t need = ample.out.size();
    const std::string detail = "ample " + show(ample) + " here " + show(o);
    if (room >= need) {
        string_outcome expected = ample;
        expected.outleft = room - need;
        if (o == expected) return;
        // Exactly the room needed fills the output; input left behind the
        // last byte written (a NUL, or characters that write nothing) then
        // makes it E2BIG.
        FUZZ_CHECK(room == need && o.result == failed && o.err == E2BIG && o.out == ample.out,
                   describe(text, flags, room, detail));
        return;
    }
    FUZZ_CHECK(o.result == failed, describe(text, flags, room, detail));
    // E2BIG, or the held characters of a failing conversion dropped by the flush.
    FUZZ_CHECK(o.err == E2BIG || (o.err == ample.err && o.inleft == ample.inleft),
               describe(text, flags, room, detail));
    FUZZ_CHECK(ample.out.compare(0, o.out.size(), o.out) == 0,
               describe(text, flags, room, "not a prefix: " + detail));
    FUZZ_CHECK(o.inleft >= ample.inleft, describe(text, flags, room, detail));
}

}  // namespace

void hkfuzz::check_input(const uint8_t* data, size_t size) {
    if (size < 2) return;
    const int extra = static_cast<int>(data[0]) << 2;
    const size_t chosen_room = data[1];
    const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
    const bool has_nul = text.find('\0') != std::string::npos;

    for (int flags = 0; flags < 4; ++flags) {
        const size_t ample_room = hkfuzz::ample_room(text.size());
        const string_outcome ample = convert_string(text, flags, ample_room);
        if (extra != 0) {
            string_outcome with_extra = convert_string(text, flags | extra, ample_room);
            FUZZ_CHECK(with_extra == ample,
                       describe(text, flags | extra, ample_room,
                                "bits above the string flags changed " + show(ample) + " into " +
                                    show(with_extra)));
        }
        const size_t need = ample.out.size();
        for (size_t room : {chosen_room % (need + 2), need, need + 1, need > 0 ? need - 1 : 0})
            check_room(text, flags, ample, room);
        if (!has_nul) compare_with_stream(text, flags, ample);
    }

    // A null string is a reset: nothing converted, both lengths kept.
    size_t inleft = text.size();
    size_t outleft = 4;
    char out[4];
    FUZZ_CHECK(_icv_iconvstr(nullptr, &inleft, out, &outleft, extra) == 0 && inleft == text.size() &&
                   outleft == 4,
               "null string");
}
