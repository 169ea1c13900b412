#include "cli/positions.h"

#include <string.h>

#include <cstdio>

#include "encodings/UTF-8_bytes.h"

namespace hkcli {

namespace {

// Counts the bytes that a test holds for, in blocks with a one-byte count
// each, which the compiler turns into vector compares.
template <typename Test>
std::size_t count_bytes(const unsigned char* p, std::size_t n, Test test) {
    constexpr std::size_t block = 128;
    std::size_t count = 0, i = 0;
    for (; n - i >= block; i += block) {
        unsigned char in_block = 0;
        for (std::size_t j = 0; j < block; ++j) in_block += test(p[i + j]) ? 1 : 0;
        count += in_block;
    }
    for (; i < n; ++i) count += test(p[i]) ? 1 : 0;
    return count;
}

}  // namespace

std::size_t count_characters(hkhost::codeset_family family, const unsigned char* p, std::size_t n) {
    // In UTF-8 every byte but a continuation byte begins a character; Big5
    // trail bytes look like lead and single bytes, so it is walked.
    if (family == hkhost::codeset_family::utf8)
        return count_bytes(p, n, [](unsigned char b) { return !utf8_bytes::is_continuation(b); });
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++count) i += hkhost::char_length(family, p + i, n - i);
    return count;
}

void tracker::advance(const unsigned char* p, std::size_t n) {
    pos_.offset += n;
    const auto* newline = static_cast<const unsigned char*>(memrchr(p, '\n', n));
    if (newline == nullptr) {
        pos_.column += count_characters(family_, p, n);
        return;
    }
    const unsigned char* rest = newline + 1;
    pos_.line += count_bytes(p, static_cast<std::size_t>(rest - p),
                             [](unsigned char b) { return b == '\n'; });
    pos_.column = 1 + count_characters(family_, rest, static_cast<std::size_t>(p + n - rest));
}

void tracker::advance_invalid(std::size_t n) {
    // The invalid part holds no newline: a newline never continues a
    // sequence, so it is the byte that breaks one.
    pos_.offset += n;
    ++pos_.column;
}

std::string at(const position& pos) {
    return std::to_string(pos.line) + ":" + std::to_string(pos.column);
}

std::string describe(const position& pos, const std::string& name) { return name + ":" + at(pos); }

std::string hex_bytes(const unsigned char* p, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", p[i]);
        s += b;
    }
    return s;
}

}  // namespace hkcli
