// Converting one input with whole-string calls (--string).
#pragma once

#include "cli/convert.h"

namespace hkcli {

// Reads the whole input into memory, converts it in one call (with
// replacement, one for each stretch that ends before a byte that broke a
// sequence) and adds the counts to sum.
file_outcome convert_whole(const setup& s, input& in, counts& sum);

}  // namespace hkcli
