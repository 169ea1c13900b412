// The code-set names the host accepts. One table: each code set with the
// name that module files use and the aliases people type, and where each
// alias comes from.
#include <algorithm>
#include <cctype>

#include "host/hkconv_host.h"

namespace hkhost {

const std::vector<codeset>& codesets() {
    static const std::vector<codeset> table = {
        {"UTF-8",
         {
             "UTF8",   // glibc and GNU libiconv accept it; locale names use it
             "utf-8",  // the lower-case spelling of MIME and HTML charset labels
         },
         codeset_family::utf8},
        {"BIG5-HKSCS2008",
         {
             "BIG5-HKSCS:2008",  // glibc's name for the 2008 edition
             "BIG5-HKSCS",       // glibc's and GNU libiconv's name, the IANA label
             "BIG5HKSCS",        // glibc's alias, and the zh_HK.BIG5HKSCS locale
         },
         codeset_family::big5},
    };
    return table;
}

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
        return std::toupper(x) == std::toupper(y);
    });
}

}  // namespace

const codeset* find_codeset(std::string_view name) {
    for (const codeset& cs : codesets()) {
        if (same_name(cs.name, name)) return &cs;
        for (std::string_view alias : cs.aliases)
            if (same_name(alias, name)) return &cs;
    }
    return nullptr;
}

namespace {

// Length of a UTF-8 sequence from its first byte, the 31-bit form with up to
// six bytes that the modules read.
std::size_t utf8_length(unsigned char b) {
    if (b < 0xC0) return 1;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    if (b < 0xF8) return 4;
    if (b < 0xFC) return 5;
    if (b < 0xFE) return 6;
    return 1;
}

}  // namespace

std::size_t char_length(codeset_family family, const unsigned char* p, std::size_t n) {
    std::size_t len = 1;
    switch (family) {
        case codeset_family::utf8: len = utf8_length(p[0]); break;
        case codeset_family::big5: len = (p[0] >= 0x81 && p[0] <= 0xFE) ? 2 : 1; break;
    }
    return std::min(len, n);
}

}  // namespace hkhost
