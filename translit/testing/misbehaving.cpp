// Transliteration libraries that break the call contract in one way each,
// for the tests of the module's handling of a misbehaving library. The
// variant is chosen when the library is built:
//   GLYPHSWAP_TOO_LONG     reports 48 bytes, more than the 11 values of room
//   GLYPHSWAP_ODD_LENGTH   reports 6 bytes, not a whole number of values
//   GLYPHSWAP_FAILS        never transliterates
//   GLYPHSWAP_NO_SYMBOL    exports no "transliterate" at all
//   GLYPHSWAP_EMPTY        succeeds with nothing: the character is dropped
//   GLYPHSWAP_UNMAPPABLE   "A" and then U+20AC, which BIG5-HKSCS lacks
//   GLYPHSWAP_SETS_ERRNO   sets errno when it is loaded (EDOM) and unloaded
//                          (ERANGE); never transliterates
// and one that keeps it, at its limit:
//   GLYPHSWAP_LONGEST      11 times U+4E2D, two bytes each in BIG5-HKSCS: a
//                          spelling longer than the escapes of any character
#include "translit/glyphswap.h"

#if defined(GLYPHSWAP_SETS_ERRNO)
#include <cerrno>

namespace {
__attribute__((constructor)) void set_errno_when_loaded() { errno = EDOM; }
__attribute__((destructor)) void set_errno_when_unloaded() { errno = ERANGE; }
}  // namespace
#endif

#if defined(GLYPHSWAP_NO_SYMBOL)

GLYPHSWAP_API int glyphswap_variant();
int glyphswap_variant() { return 0; }

#else

int transliterate(uint32_t* out, unsigned* out_len, const uint32_t* ucs4, unsigned ucs4_len) {
    (void)ucs4;
    (void)ucs4_len;
#if defined(GLYPHSWAP_TOO_LONG)
    // Writes only the 11 values there is room for, but claims a twelfth.
    for (int i = 0; i < 11; ++i) out[i] = 'L';
    *out_len = 48;
    return 1;
#elif defined(GLYPHSWAP_ODD_LENGTH)
    out[0] = 'O';
    out[1] = 'D';
    *out_len = 6;
    return 1;
#elif defined(GLYPHSWAP_FAILS) || defined(GLYPHSWAP_SETS_ERRNO)
    (void)out;
    *out_len = 4;
    return 0;
#elif defined(GLYPHSWAP_EMPTY)
    (void)out;
    *out_len = 0;
    return 1;
#elif defined(GLYPHSWAP_LONGEST)
    for (int i = 0; i < 11; ++i) out[i] = 0x4E2D;
    *out_len = 44;
    return 1;
#elif defined(GLYPHSWAP_UNMAPPABLE)
    out[0] = 'A';
    out[1] = 0x20AC;
    *out_len = 8;
    return 1;
#else
#error "choose a GLYPHSWAP_ variant"
#endif
}

#endif
