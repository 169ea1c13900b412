// Streaming one input through one conversion with bounded buffers.
#pragma once

#include "cli/convert.h"

namespace hkcli {

// Converts (or, checking, examines) one input and adds its counts to sum.
file_outcome stream_input(const setup& s, input& in, bool checking, counts& sum);

}  // namespace hkcli
