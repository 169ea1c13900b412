// Byte helpers shared by the tests and the fuzz targets: bytes shown in
// hex, and the output room that takes any input in one call. Nothing here
// depends on the engine or on GoogleTest.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hktest {

// The bytes as two hex digits each, separated by spaces.
std::string hex(std::string_view bytes);

// Output room that takes any input of n bytes in one call: the widest
// output is six bytes per input byte (hex escapes) or a transliteration of
// up to 11 two-byte characters for a character of at least two bytes.
inline std::size_t ample_room(std::size_t n) { return n * 24 + 64; }

}  // namespace hktest
