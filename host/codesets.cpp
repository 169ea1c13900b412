// The code-set names the host accepts. One table: each code set with the
// name that module files use and the aliases people type, and where each
// alias comes from.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <ranges>

#include "encodings/BIG5-HKSCS2008_bytes.h"
#include "encodings/UTF-8_bytes.h"
#include "host/hkconv_host.h"

namespace hkhost {

const std::vector<codeset>& codesets() {
    static const std::vector<codeset> table = {
        {UTF8_CODESET,
         {
             "UTF8",   // glibc and GNU libiconv accept it; locale names use it
             "utf-8",  // the lower-case spelling of MIME and HTML charset labels
         },
         codeset_family::utf8},
        {BIG5HKSCS2008_CODESET,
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

// The lead byte and the continuation bytes after it that fit the shape it
// begins, up to its length and n.
std::size_t utf8_prefix(const unsigned char* p, std::size_t n) {
    // A byte that begins nothing (length 0) is one byte of its own.
    const std::size_t len = std::min(utf8_bytes::sequence_length(p[0]), n);
    std::size_t k = 1;
    while (k < len && utf8_bytes::is_continuation(p[k])) ++k;
    return k;
}

std::size_t big5_prefix(const unsigned char* p, std::size_t n) {
    return big5_bytes::is_lead(p[0]) && n >= 2 && big5_bytes::is_trail(p[1]) ? 2 : 1;
}

}  // namespace

bool begins_sequence_after_anything(codeset_family family, unsigned char b) {
    switch (family) {
        case codeset_family::utf8: return !utf8_bytes::is_continuation(b);
        case codeset_family::big5: return !big5_bytes::is_trail(b);
    }
    return false;
}

std::size_t sequence_length(codeset_family family, const unsigned char* p, std::size_t n) {
    switch (family) {
        case codeset_family::utf8: return utf8_prefix(p, n);
        case codeset_family::big5: return big5_prefix(p, n);
    }
    return 1;
}

namespace {

// Each reads whole files of text: one loop for each code set.
std::size_t first_utf8_breaking_byte(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t k = utf8_prefix(p + i, n - i);
        if (i + k < n && k < utf8_bytes::sequence_length(p[i])) return i + k;
        i += k;
    }
    return n;
}

std::size_t first_big5_breaking_byte(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const std::size_t k = big5_prefix(p + i, n - i);
        if (i + k < n && k < 2 && big5_bytes::is_lead(p[i])) return i + k;
        i += k;
    }
    return n;
}

}  // namespace

std::size_t first_breaking_byte(codeset_family family, const unsigned char* p, std::size_t n) {
    switch (family) {
        case codeset_family::utf8: return first_utf8_breaking_byte(p, n);
        case codeset_family::big5: return first_big5_breaking_byte(p, n);
    }
    return n;
}

namespace {

// Whether a byte can stand in a hex escape that a module writes or reads
// back: a byte of its prefixes or a hex digit.
bool may_be_in_escape(unsigned char b) {
    const std::string_view prefixes[] = {ICV_ILLEGAL_ESCAPE_PREFIX, ICV_NON_ID_ESCAPE_PREFIX};
    return std::isxdigit(b) != 0 || std::ranges::any_of(prefixes, [b](std::string_view x) {
               return x.find(static_cast<char>(b)) != std::string_view::npos;
           });
}

}  // namespace

// Below the lowest Big5 trail byte a byte is a character of its own in both
// code sets; unless it can be part of an escape, nothing is held across it.
// Text without such bytes for long (Chinese, letters with marks) is passed
// over eight bytes at a time: a word none of whose bytes is below 0x40.
std::size_t last_clean_cut(const unsigned char* p, std::size_t n) {
    static_assert(big5_bytes::FIRST_LOW_TRAIL == 0x40, "words test for bytes below 0x40");
    constexpr std::uint64_t high = 0x8080808080808080ull;
    std::size_t i = n;
    while (i > 0) {
        if (i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i - 8, 8);
            // Each byte's two top bits folded into its top bit: all set, no
            // byte is below 0x40.
            if (((w | (w << 1)) & high) == high) {
                i -= 8;
                continue;
            }
        }
        for (const std::size_t stop = i >= 8 ? i - 8 : 0; i > stop; --i) {
            const unsigned char b = p[i - 1];
            if (b < big5_bytes::FIRST_LOW_TRAIL && !may_be_in_escape(b)) return i;
        }
    }
    return 0;
}

std::string_view lost_character_mark(const codeset& from, const codeset& to) {
    if (to.family == codeset_family::utf8 && from.family == codeset_family::big5)
        return "\xEF\xBF\xBD";
    return {};
}

}  // namespace hkhost
