// The stand-in transliteration library: gives characters that have no
// BIG5-HKSCS form a plain-ASCII spelling. Latin letters with diacritics
// become their base letters, ligatures and special letters their usual
// spellings, typographic quotes, dashes, spaces and the ellipsis their ASCII
// forms, and a few symbols a short name. Combining marks on their own are
// dropped, so that a decomposed "e" and acute accent becomes "e".
//
// The one function fills an array with room for 11 values and reports the
// length in bytes; it answers only for a single character.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "translit/glyphswap.h"

namespace {

struct spelling {
    uint32_t ucs4;
    char ascii[5];
};

// Sorted by code point; looked up by binary search.
constexpr spelling spellings[] = {
    {0x00A0, " "},   {0x00A9, "(C)"}, {0x00AB, "<<"},  {0x00AD, "-"},   {0x00AE, "(R)"},
    {0x00BB, ">>"},  {0x00BC, "1/4"}, {0x00BD, "1/2"}, {0x00BE, "3/4"}, {0x00C0, "A"},
    {0x00C1, "A"},   {0x00C2, "A"},   {0x00C3, "A"},   {0x00C4, "A"},   {0x00C5, "A"},
    {0x00C6, "AE"},  {0x00C7, "C"},   {0x00C8, "E"},   {0x00C9, "E"},   {0x00CA, "E"},
    {0x00CB, "E"},   {0x00CC, "I"},   {0x00CD, "I"},   {0x00CE, "I"},   {0x00CF, "I"},
    {0x00D0, "D"},   {0x00D1, "N"},   {0x00D2, "O"},   {0x00D3, "O"},   {0x00D4, "O"},
    {0x00D5, "O"},   {0x00D6, "O"},   {0x00D8, "O"},   {0x00D9, "U"},   {0x00DA, "U"},
    {0x00DB, "U"},   {0x00DC, "U"},   {0x00DD, "Y"},   {0x00DE, "TH"},  {0x00DF, "ss"},
    {0x00E0, "a"},   {0x00E1, "a"},   {0x00E2, "a"},   {0x00E3, "a"},   {0x00E4, "a"},
    {0x00E5, "a"},   {0x00E6, "ae"},  {0x00E7, "c"},   {0x00E8, "e"},   {0x00E9, "e"},
    {0x00EA, "e"},   {0x00EB, "e"},   {0x00EC, "i"},   {0x00ED, "i"},   {0x00EE, "i"},
    {0x00EF, "i"},   {0x00F0, "d"},   {0x00F1, "n"},   {0x00F2, "o"},   {0x00F3, "o"},
    {0x00F4, "o"},   {0x00F5, "o"},   {0x00F6, "o"},   {0x00F8, "o"},   {0x00F9, "u"},
    {0x00FA, "u"},   {0x00FB, "u"},   {0x00FC, "u"},   {0x00FD, "y"},   {0x00FE, "th"},
    {0x00FF, "y"},   {0x0100, "A"},   {0x0101, "a"},   {0x0102, "A"},   {0x0103, "a"},
    {0x0104, "A"},   {0x0105, "a"},   {0x0106, "C"},   {0x0107, "c"},   {0x010C, "C"},
    {0x010D, "c"},   {0x010E, "D"},   {0x010F, "d"},   {0x0110, "D"},   {0x0111, "d"},
    {0x0112, "E"},   {0x0113, "e"},   {0x0118, "E"},   {0x0119, "e"},   {0x011A, "E"},
    {0x011B, "e"},   {0x011E, "G"},   {0x011F, "g"},   {0x0126, "H"},   {0x0127, "h"},
    {0x012A, "I"},   {0x012B, "i"},   {0x0130, "I"},   {0x0131, "i"},   {0x0141, "L"},
    {0x0142, "l"},   {0x0143, "N"},   {0x0144, "n"},   {0x0147, "N"},   {0x0148, "n"},
    {0x014C, "O"},   {0x014D, "o"},   {0x0150, "O"},   {0x0151, "o"},   {0x0152, "OE"},
    {0x0153, "oe"},  {0x0158, "R"},   {0x0159, "r"},   {0x015A, "S"},   {0x015B, "s"},
    {0x015E, "S"},   {0x015F, "s"},   {0x0160, "S"},   {0x0161, "s"},   {0x0162, "T"},
    {0x0163, "t"},   {0x0164, "T"},   {0x0165, "t"},   {0x016A, "U"},   {0x016B, "u"},
    {0x016E, "U"},   {0x016F, "u"},   {0x0170, "U"},   {0x0171, "u"},   {0x0178, "Y"},
    {0x0179, "Z"},   {0x017A, "z"},   {0x017B, "Z"},   {0x017C, "z"},   {0x017D, "Z"},
    {0x017E, "z"},   {0x01CD, "A"},   {0x01CE, "a"},   {0x01CF, "I"},   {0x01D0, "i"},
    {0x01D1, "O"},   {0x01D2, "o"},   {0x01D3, "U"},   {0x01D4, "u"},   {0x0218, "S"},
    {0x0219, "s"},   {0x021A, "T"},   {0x021B, "t"},   {0x1EBE, "E"},   {0x1EBF, "e"},
    {0x1EC0, "E"},   {0x1EC1, "e"},   {0x2002, " "},   {0x2003, " "},   {0x2009, " "},
    {0x200A, " "},   {0x2010, "-"},   {0x2011, "-"},   {0x2012, "-"},   {0x2013, "-"},
    {0x2014, "--"},  {0x2018, "'"},   {0x2019, "'"},   {0x201A, ","},   {0x201B, "'"},
    {0x201C, "\""},  {0x201D, "\""},  {0x201E, ",,"},  {0x2022, "*"},   {0x2026, "..."},
    {0x2039, "<"},   {0x203A, ">"},   {0x20AC, "EUR"}, {0x2122, "TM"},  {0x2212, "-"},
};

static_assert(std::ranges::is_sorted(spellings, {}, &spelling::ucs4));

bool is_combining_mark(uint32_t c) { return c >= 0x0300 && c <= 0x036F; }

}  // namespace

int transliterate(uint32_t* out, unsigned* out_len, const uint32_t* ucs4, unsigned ucs4_len) {
    if (out == nullptr || out_len == nullptr || ucs4 == nullptr || ucs4_len != sizeof(uint32_t))
        return 0;
    uint32_t c = ucs4[0];
    if (is_combining_mark(c)) {
        *out_len = 0;
        return 1;
    }
    const spelling* it = std::ranges::lower_bound(spellings, c, {}, &spelling::ucs4);
    if (it == std::end(spellings) || it->ucs4 != c) return 0;
    unsigned n = 0;
    for (const char* s = it->ascii; *s != '\0'; ++s) out[n++] = static_cast<unsigned char>(*s);
    *out_len = n * sizeof(uint32_t);
    return 1;
}
