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

class invalid_parts;  // cli/invalid_parts.h
struct invalid_part;

// Follows the position over the bytes consumed, a stretch at a time. A
// tracker that follows the compacted text of invalid_parts.h moves over
// each part taken out where the part stood.
class tracker {
public:
    explicit tracker(hkhost::codeset_family family, position start = {})
        : family_(family), pos_(start) {}
    void follow(invalid_parts* parts) { parts_ = parts; }
    // Whether each stand-in of a part is one character of the text read
    // (a code of its own), else one a byte (ASCII).
    void stand_ins_are_characters(bool whole) { whole_stand_ins_ = whole; }
    // For a copy that looks ahead of the tracker that places the parts:
    // it passes them all at once, leaving their places to that one.
    void leave_places() { leaves_places_ = true; }
    void advance(const unsigned char* p, std::size_t n);
    // Over the invalid part of a broken sequence: one column.
    void advance_invalid(std::size_t n);
    // Over bytes that make no character (a byte-order mark).
    void skip(std::size_t n);
    // Passes the parts without a stand-in where the tracker stands, as
    // every move does after it; for parts taken out after the move.
    void settle();
    const position& where() const { return pos_; }
    // Bytes moved over in the text read, which is the compacted text where
    // parts were taken out.
    std::uint64_t read() const { return read_; }
    // The first part taken out that the tracker has not passed.
    std::uint64_t next_part() const { return next_part_; }
    // The first counted block it has not passed whole, and how many of the
    // counted parts it passed, with their bytes in the input less their
    // stand-ins.
    std::uint64_t next_block() const { return next_block_; }
    std::uint64_t counted_parts() const { return counted_parts_; }
    std::uint64_t counted_bytes() const { return counted_bytes_; }

private:
    void move(const unsigned char* p, std::size_t n);
    void pass_parts_placing(const unsigned char* p, std::size_t n);
    void pass_parts_counting(const unsigned char* p, std::size_t n, std::uint64_t part_limit = UINT64_MAX);
    void pass_unplaced_parts(const unsigned char* p, std::uint64_t stop);
    bool part_within(std::uint64_t read_end) const;
    bool part_within_at(std::uint64_t i, std::uint64_t read_end) const;
    std::size_t owe_rest_of(const invalid_part& part, std::uint64_t stop);
    std::size_t pass_owed(std::size_t n);
    bool block_within(std::uint64_t read_end) const;
    void pass_blocks(std::uint64_t stop, std::uint64_t line_start);

    hkhost::codeset_family family_;
    position pos_;
    std::uint64_t read_ = 0;
    invalid_parts* parts_ = nullptr;
    std::uint64_t next_part_ = 0;
    std::uint64_t next_block_ = 0;
    unsigned block_from_ = 0;  // the parts of next_block_ below this bit are passed
    std::uint64_t counted_parts_ = 0, counted_bytes_ = 0;
    std::uint64_t owed_ = 0;  // stand-in bytes of the part passed last, not read yet
    bool whole_stand_ins_ = false;
    bool leaves_places_ = false;
};

// Characters in bytes that a module has read as whole characters.
std::size_t count_characters(hkhost::codeset_family family, const unsigned char* p, std::size_t n);

std::string hex_bytes(const unsigned char* p, std::size_t n);

}  // namespace hkcli
