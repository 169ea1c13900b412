// Streaming one input through one conversion with bounded buffers.
#pragma once

#include "cli/convert.h"

namespace hkcli {

// Converts (or, checking, examines) one input and adds its counts to sum;
// checking, what was found is also kept in *found when given.
file_outcome stream_input(const setup& s, input& in, bool checking, counts& sum,
                          check_report* found = nullptr);

}  // namespace hkcli
