// Converts a case the way callers do, whole and in pieces, so that tests can
// show that the output never depends on how the input is split into calls
// or how much output room each call has.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/helpers/bytes.h"

namespace hktest {

// The entry points a conversion is driven through: the static engine or a
// loaded module.
struct entry_points {
    void* (*open_attr)(int flags, void* reserved);
    size_t (*iconv)(void* handle, const char** inbuf, size_t* inbytesleft, char** outbuf,
                    size_t* outbytesleft);
    void (*close)(void* handle);
};

entry_points static_engine();

// What a caller sees at the end: every byte written, the summed result of
// the successful calls, and where and why it stopped (status 0: all input
// converted and the final reset succeeded; EILSEQ or EINVAL: stopped there).
// A call that fails with E2BIG or EINVAL and is continued returns -1, so the
// non-identical bytes it consumed are in no result: the sum is the whole
// count only when no call failed.
struct outcome {
    std::string out;
    size_t count = 0;
    int status = 0;
    size_t stopped_at = 0;  // input offset not consumed when it stopped
    size_t failed_calls = 0;
};

std::ostream& operator<<(std::ostream& os, const outcome& o);

// One converting call with ample room, then a reset with room.
outcome convert_whole(const entry_points& ep, int flags, const std::string& in);

// The input cut into calls at the given offsets, each call given at most
// `room` bytes of output (0: the first call gets none, later ones 1 byte),
// continued after E2BIG (output taken, more room) and after EINVAL (the next
// piece appended), then a reset with the same room rule until it succeeds.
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

// The shortest UTF-8 form of a code point up to U+10FFFF.
std::string utf8(uint32_t cp);

}  // namespace hktest
