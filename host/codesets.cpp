// The code-set names the host accepts. One table: each code set with the
// name that module files use and the aliases people type, and where each
// alias comes from.
#include <algorithm>
#include <cctype>
#include <ranges>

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

bool ignored_in_names(unsigned char c) { return c == '-' || c == '_' || c == ':' || c == ' '; }

bool same_name(std::string_view a, std::string_view b) {
    auto letters = [](std::string_view s) {
        return s | std::views::filter([](unsigned char c) { return !ignored_in_names(c); });
    };
    return std::ranges::equal(letters(a), letters(b), [](unsigned char x, unsigned char y) {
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

// The lead-byte rule of the 31-bit UTF-8 form that the modules read, one to
// six bytes; 0 for a byte that cannot begin a character. The engine keeps a
// table of its own because the host links no module code; the two agree,
// C0 and C1 included (they begin only overlong forms, which are invalid).
std::size_t utf8_length(unsigned char b) {
    if (b < 0x80) return 1;
    if (b < 0xC2) return 0;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    if (b < 0xF8) return 4;
    if (b < 0xFC) return 5;
    if (b < 0xFE) return 6;
    return 0;
}

bool is_utf8_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool is_big5_lead(unsigned char b) { return b >= 0x81 && b <= 0xFE; }
bool is_big5_trail(unsigned char b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE); }

// The lead byte and the continuation bytes after it that fit the shape it
// begins, up to its length and n.
std::size_t utf8_prefix(const unsigned char* p, std::size_t n) {
    const std::size_t len = std::min(utf8_length(p[0]), n);
    std::size_t k = 1;
    while (k < len && is_utf8_continuation(p[k])) ++k;
    return k;
}

std::size_t big5_prefix(const unsigned char* p, std::size_t n) {
    return is_big5_lead(p[0]) && n >= 2 && is_big5_trail(p[1]) ? 2 : 1;
}

}  // namespace

std::size_t invalid_sequence_length(codeset_family family, const unsigned char* p,
                                    std::size_t n) {
    switch (family) {
        case codeset_family::utf8: return utf8_prefix(p, n);
        case codeset_family::big5: return big5_prefix(p, n);
    }
    return 1;
}

// A whole character has all the bytes its lead byte asks for, so the
// invalid-part rule steps over characters and broken sequences alike.
std::size_t char_length(codeset_family family, const unsigned char* p, std::size_t n) {
    return invalid_sequence_length(family, p, n);
}

std::size_t last_clean_cut(const unsigned char* p, std::size_t n) {
    for (std::size_t i = n; i > 0; --i) {
        const unsigned char b = p[i - 1];
        if (b < 0x40 && b != '-' && (b < '0' || b > '9')) return i;
    }
    return 0;
}

std::string_view lost_character_mark(const codeset& from, const codeset& to) {
    if (to.family == codeset_family::utf8 && from.family == codeset_family::big5)
        return "\xEF\xBF\xBD";
    return {};
}

}  // namespace hkhost
