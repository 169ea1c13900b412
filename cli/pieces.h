// One large file converted on several threads: cut into pieces after
// newline bytes, the pieces converted at once, their text written in order.
#pragma once

#include <cstdint>

#include "cli/convert.h"

namespace hkcli {

// Files smaller than this are not worth cutting.
constexpr std::uint64_t smallest_file_to_cut = 8u << 20;

// Converts the regular file in with up to threads threads, writing to s.out
// the bytes, and printing the messages, that one stream_input of the whole
// file would; adds its counts to sum.
file_outcome convert_in_pieces(const setup& s, input& in, unsigned threads, counts& sum);

}  // namespace hkcli
