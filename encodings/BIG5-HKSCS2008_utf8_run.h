// Plain runs from BIG5-HKSCS to UTF-8: the stretches of input that convert
// without any help from the engine, written straight from the direct table.
#pragma once

#include <cstddef>

namespace hkconv {

// Converts the run of characters at *in that need nothing but their
// mapping: ASCII (NUL excepted when `stop_at_nul`) and the double-byte
// codes that the direct table holds, the four composed characters
// excepted. It stops before the first other character (invalid input, a
// code without a row, a composed character, a lead byte at the end of the
// input) and before the first character that does not fit the room, and
// moves the four variables past what it converted; every character is
// written whole and no byte is written beyond them.
void convert_big5hk2008_utf8_run(const unsigned char** in, size_t* inbytesleft,
                                 unsigned char** out, size_t* outbytesleft, bool stop_at_nul);

}  // namespace hkconv
