// Converting one input with a single whole-string call (--string).
#pragma once

#include "cli/convert.h"

namespace hkcli {

// Reads the whole input into memory, converts it in one call and adds its
// counts to sum.
file_outcome convert_whole(const setup& s, input& in, counts& sum);

}  // namespace hkcli
