// Places in the input: the byte offset, and line and column as a reader
// sees them, kept by counting newline bytes over what was consumed. Every
// newline byte counts, also one that ends an invalid sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/hkconv_host.h"

namespace hkcli {

// Byte offset from 0, line and column from 1 (the column counts
// characters, an invalid part of a broken sequence as one).
struct position {
    std::uint64_t offset = 0;
    std::uint64_t line = 1;
    std::uint64_t column = 1;
};

// "line:column".
std::string at(const position& pos);
// "NAME:line:column".
std::string describe(const position& pos, const std::string& name);

// Follows the position over the bytes consumed, a stretch at a time.
class tracker {
public:
    explicit tracker(hkhost::codeset_family family, position start = {})
        : family_(family), pos_(start) {}
    void advance(const unsigned char* p, std::size_t n);
    // Over the invalid part of a broken sequence: one column.
    void advance_invalid(std::size_t n);
    // Over bytes that make no character (a byte-order mark).
    void skip(std::size_t n) { pos_.offset += n; }
    const position& where() const { return pos_; }

private:
    hkhost::codeset_family family_;
    position pos_;
};

// Characters in bytes that a module has read as whole characters.
std::size_t count_characters(hkhost::codeset_family family, const unsigned char* p, std::size_t n);

std::string hex_bytes(const unsigned char* p, std::size_t n);

}  // namespace hkcli
