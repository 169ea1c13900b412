// The one function of a transliteration library, as the module calls it:
// out has room for 11 UCS-4 values, *out_len receives the output length in
// bytes (a multiple of 4, 0 to drop the character), ucs4_len is the input
// length in bytes. Nonzero when the character was transliterated.
#pragma once

#include <cstdint>

#define GLYPHSWAP_API extern "C" __attribute__((visibility("default")))

GLYPHSWAP_API int transliterate(uint32_t* out, unsigned* out_len, const uint32_t* ucs4,
                                unsigned ucs4_len);
