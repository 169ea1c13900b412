// Converts a case the way callers do, whole and in pieces, so that tests and
// fuzz targets can show that the output never depends on how the input is
// split into calls or how much output room each call has.
//
// Every way of cutting an input into calls is a call plan run by run_plan:
// the pieces of input given in turn, each call's output room and what the
// caller does after it (a reset, a new behaviour word, a call with empty
// input). Each call gets its input and its output in heap blocks of exactly
// their size, so that the address sanitizer sees any access outside them.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/helpers/bytes.h"

namespace hktest {

// The entry points a conversion is driven through: the static engine or a
// loaded module. `ctl` may be null when no plan changes the behaviour word.
struct entry_points {
    void* (*open_attr)(int flags, void* reserved);
    size_t (*iconv)(void* handle, const char** inbuf, size_t* inbytesleft, char** outbuf,
                    size_t* outbytesleft);
    void (*close)(void* handle);
    int (*ctl)(void* handle, int request, void* arg) = nullptr;
};

entry_points static_engine();

// An output room that is ample for the input of the call it is given to.
inline constexpr size_t AMPLE = SIZE_MAX;

// What the caller does after a converting call.
enum class then_do {
    nothing,
    reset,              // a reset with an output buffer of the call's room
    reset_no_outbuf,    // a reset whose output buffer is null
    reset_null_output,  // a reset whose output pointer is null
    empty_call,         // a call with a non-null input pointer and no input
};

struct call_step {
    size_t room = AMPLE;       // output room of the call
    bool more_input = false;   // give the next piece even when the call does not need it
    then_do then = then_do::nothing;
    int new_flags = -1;        // then, when not negative, a new behaviour word
};

struct call_plan {
    int flags = 0;
    // Bytes given in turn, cycling, whenever the calls need more: at the
    // start, when all given is consumed and after EINVAL. Empty pieces are
    // passed over; none at all: the whole input at once.
    std::vector<size_t> pieces;
    // The calls' steps, used in turn, cycling; none: calls with ample room.
    std::vector<call_step> calls;
    // Also reset after a call that stops the conversion (EILSEQ, or EINVAL
    // at the end), as the whole-string calls do.
    bool flush_at_stop = false;
};

// What a caller sees at the end: every byte written, the summed result of
// the successful calls, and where and why it stopped (status 0: all input
// converted and the final reset succeeded; EILSEQ or EINVAL: stopped there;
// -1: the calls made no progress; -2: a call left the caller's variables
// inconsistent or outside the buffers given, or a control request failed).
// A call that fails with E2BIG or EINVAL and is continued returns -1, so the
// non-identical bytes it consumed are in no result: the sum is the whole
// count only when no call failed.
struct outcome {
    std::string out;
    size_t count = 0;
    int status = 0;
    size_t stopped_at = 0;  // input offset not consumed when it stopped
    size_t failed_calls = 0;
    std::vector<size_t> reset_offsets;  // input consumed when a reset with output came
    bool flags_changed = false;
};

std::ostream& operator<<(std::ostream& os, const outcome& o);

// One operation of a run as the caller saw it, given to an observer right
// after it returns, before the run goes on.
struct call_view {
    enum kind { convert, reset, reset_no_outbuf, reset_null_output, empty_call, set_flags };
    kind what = convert;
    void* handle = nullptr;
    size_t offset = 0;  // input offset of the first byte given
    size_t given = 0;   // input bytes given
    size_t room = 0;
    size_t result = 0;
    int err = 0;        // errno after the call
    size_t consumed = 0;
    size_t written = 0;
    // The pointers stayed inside the blocks given and agree with the counts;
    // for the resets and empty calls, nothing moved that must not.
    bool variables_agree = true;
};

using call_observer = std::function<void(const call_view&)>;

// Runs the plan on a conversion opened with plan.flags, then closes it.
outcome run_plan(const entry_points& ep, const call_plan& plan, const std::string& in,
                 const call_observer& watch = {});

// Runs the plan on a conversion the caller opened and closes.
outcome run_plan_on(const entry_points& ep, void* handle, const call_plan& plan,
                    const std::string& in, const call_observer& watch = {});

// One converting call with ample room, then a reset with room.
outcome convert_whole(const entry_points& ep, int flags, const std::string& in);

// The input cut into calls at the given offsets, each call given `room`
// bytes of output (one more each time a call can do nothing), continued
// after E2BIG (output taken, more room) and after EINVAL (the next piece
// appended), then a reset with the same room rule until it succeeds.
outcome convert_pieces(const entry_points& ep, int flags, const std::string& in,
                       const std::vector<size_t>& cuts, size_t room);

// Checks convert_pieces against convert_whole for every cut into two calls
// (and every pair of cuts for inputs up to max_pairs bytes), each with every
// output room from 0 to the whole output's size: the same bytes, status and
// stopping place, and the same count when no call failed (else no more than
// the whole count). Returns a description of the first difference, or an
// empty string.
std::string check_split_invariance(const entry_points& ep, int flags, const std::string& in,
                                   size_t max_pairs = 12);

// Rounds of a randomized split test: `usual` in the suite, or the number
// that HKCONV_SPLIT_ROUNDS gives for long runs by hand; the first seed is
// HKCONV_SPLIT_SEED's (0 by default).
uint32_t split_rounds(uint32_t usual);
uint32_t split_first_seed();

// The shortest UTF-8 form of a code point up to U+10FFFF.
std::string utf8(uint32_t cp);

}  // namespace hktest
