// The command's buffer sizes, in one place: the stream loop uses them, and
// the tests that depend on where the command reads and calls include them.
#pragma once

#include <cstddef>

namespace hkcli {

// Input bytes read at a time.
inline constexpr std::size_t in_buffer_size = 128 * 1024;
// Room for the output of a full input buffer under any behaviour; a call
// that still finds the output full is handled, only more slowly.
inline constexpr std::size_t out_buffer_size = 16 * in_buffer_size;
// Bytes read at a time by the whole-string conversion and when a file is
// copied back over its old text.
inline constexpr std::size_t copy_chunk_size = 64 * 1024;
// The most input bytes of one call where nothing was lost recently.
inline constexpr std::size_t largest_piece = 4096;

}  // namespace hkcli
