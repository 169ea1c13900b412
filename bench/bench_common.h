// What the benchmark's converters and passes share: chunk sizes, the
// error exit, character lengths by the host's rule, and UTF-8 writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/hkconv_host.h"

namespace hkbench {

inline constexpr std::size_t CHUNK = 64 * 1024;
inline constexpr std::size_t OUT_ROOM = 2 * CHUNK;  // never less than a chunk's output

[[noreturn]] inline void die(const std::string& message) {
    std::fprintf(stderr, "hkconv_bench: %s\n", message.c_str());
    std::exit(1);
}

// Bytes of the character at p, by the host's rule for the code set.
inline std::size_t utf8_length(const unsigned char* p, std::size_t n) {
    return hkhost::sequence_length(hkhost::codeset_family::utf8, p, n);
}
inline std::size_t big5_length(const unsigned char* p, std::size_t n) {
    return hkhost::sequence_length(hkhost::codeset_family::big5, p, n);
}

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Writes the UTF-8 form of a code point up to U+10FFFF; returns its length.
inline std::size_t put_utf8(unsigned char* o, uint32_t cp) {
    if (cp < 0x80) {
        o[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        o[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
        o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        o[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
        o[1] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
        o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    o[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
    o[1] = static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
    o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

inline std::string utf8_encode(uint32_t cp) {
    unsigned char bytes[4];
    return std::string(reinterpret_cast<const char*>(bytes), put_utf8(bytes, cp));
}


}  // namespace hkbench
