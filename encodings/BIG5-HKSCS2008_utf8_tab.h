// Big5 to UTF-8 by direct lookup, for reading BIG5-HKSCS a run at a time.
// The generated table holds, for every double-byte code, the UTF-8 bytes of
// the code point that the sorted table big5hk2008_unicode_tab gives it, and
// 0 where that table has no row or the second byte is not a trail byte, so
// one lookup both checks the pair and converts it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "encodings/BIG5-HKSCS2008_sizes.h"

namespace hkconv {

// One row of 256 entries, indexed by the second byte, for each lead byte
// from BIG5_UTF8_FIRST_LEAD on (BIG5-HKSCS2008_sizes.h).

// An entry is the UTF-8 bytes as one number, the first byte lowest. UTF-8
// bytes outside ASCII are never zero, so its significant bytes are its
// length.
// Hidden, so that code in the module reaches it directly and not through the
// global offset table on every lookup.
[[gnu::visibility("hidden")]] extern const uint32_t big5hk2008_utf8_tab[];
// Entries really held: the whole table in a build that reads BIG5-HKSCS,
// none in the forward module, where every code goes to the character step.
extern const size_t big5hk2008_utf8_tab_entries;

constexpr size_t utf8_entry_length(uint32_t entry) {
    return (static_cast<size_t>(std::bit_width(entry)) + 7) / 8;
}

// The four composed characters have the only rows from U+F300 to U+F37F
// (UTF-8 EF 8C xx and EF 8D xx), so their entries are told apart by their
// first two bytes; the generated unit checks that no other entry is.
constexpr bool is_composed_entry(uint32_t entry) { return (entry & 0xFEFF) == 0x8CEF; }

// The entry of a double-byte code (lead * 256 + second byte), 0 when there
// is none; `entries` is big5hk2008_utf8_tab_entries, read once by the caller.
inline uint32_t big5_utf8_entry(uint32_t code, size_t entries) {
    const uint32_t index = code - BIG5_UTF8_FIRST_LEAD * 256;  // wraps below the first lead
    return index < entries ? big5hk2008_utf8_tab[index] : 0;
}

// Writes a nonzero entry's bytes, exactly its length and no byte more: two
// overlapping two-byte stores cover two, three or four bytes.
inline size_t write_utf8_entry(unsigned char* out, uint32_t entry) {
    const size_t len = utf8_entry_length(entry);
    if constexpr (std::endian::native == std::endian::little) {
        const auto head = static_cast<uint16_t>(entry);
        const auto tail = static_cast<uint16_t>(entry >> (8 * (len - 2)));
        std::memcpy(out, &head, 2);
        std::memcpy(out + len - 2, &tail, 2);
    } else {
        for (size_t i = 0; i < len; ++i) out[i] = static_cast<unsigned char>(entry >> (8 * i));
    }
    return len;
}

// Writes a nonzero entry as four bytes: its own and, after them, as many
// zero bytes as it is shorter, for a caller that overwrites those next.
inline void write_utf8_entry_padded(unsigned char* out, uint32_t entry) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &entry, 4);
    } else {
        for (size_t i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(entry >> (8 * i));
    }
}

}  // namespace hkconv
