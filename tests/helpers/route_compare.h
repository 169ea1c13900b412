// Converts the same input, cut into the same calls with the same output
// rooms, through the route that a conversion of the module's own encodings
// takes (their operations inlined, plain runs) and through the descriptors
// (the loop that any other pair of encodings takes), call by call, and
// compares what each call returns and leaves: result, errno, the status and
// count in the state, the input consumed, the bytes written and the
// characters held. The descriptor route is reached with copies of the
// module's descriptors, which no route of their own names.
#pragma once

#include <cstddef>
#include <string>

#include "generic_iconv/generic_iconv.h"
#include "tests/helpers/split_convert.h"

namespace hktest {

// The modules' pairs: UTF-8 or UCS-4 (the module for glibc's iconv) with
// BIG5-HKSCS, each way.
enum class module_pair { utf8_to_big5hk, big5hk_to_utf8, ucs4_to_big5hk, big5hk_to_ucs4 };

struct route_plan {
    module_pair pair = module_pair::utf8_to_big5hk;
    bool string_mode = false;  // the conversion as _icv_iconvstr runs it
    // How the text is cut into calls (tests/helpers/split_convert.h); the
    // resets with output and the new behaviour words of its steps are made
    // on both routes.
    call_plan calls;
    std::string text;
};

// A state of the pair opened as its module opens it, with the module's own
// descriptors or with copies of them; release it with _icv_close.
generic_iconv_state* open_pair(module_pair pair, bool through_descriptors, unsigned flags);

// An empty string when both routes agree after every call of the plan, else
// a description of the first call where they differ.
std::string compare_routes(const route_plan& plan);

// The plan run on the pair's own route (string mode aside), the state
// opened and closed around it.
outcome run_on_pair(module_pair pair, const call_plan& plan, const std::string& text);

// An empty string when the plan's calls give what one call with ample room
// gives: the same bytes, status and stopping place, and the same count when
// no call failed (no more otherwise); else both outcomes. For plans whose
// steps only cut the input and set rooms (resets and new behaviour words
// change what is written by design).
std::string compare_with_one_call(module_pair pair, const call_plan& plan,
                                  const std::string& text);

}  // namespace hktest
