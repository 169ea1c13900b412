#include "cli/positions.h"

#include "cli/invalid_parts.h"

#include <string.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "encodings/BIG5-HKSCS2008_bytes.h"
#include "simd/big5_shapes.h"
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
    return hksimd::big5_shape_paths.active().count_characters(p, n);
}

void tracker::move(const unsigned char* p, std::size_t n) {
    if (n == 0) return;
    // Between the parts of random input lie a few bytes: read one by one,
    // without the calls that pay off over longer text.
    constexpr std::size_t few = 16;
    if (n <= few && family_ == hkhost::codeset_family::utf8) {
        std::size_t newlines = 0, starts = 0;
        for (std::size_t i = 0; i < n; ++i) {
            newlines += p[i] == '\n';
            starts += !utf8_bytes::is_continuation(p[i]);
        }
        if (newlines == 0) {
            pos_.offset += n;
            pos_.column += starts;
            return;
        }
    } else if (n <= few && std::memchr(p, '\n', n) == nullptr) {
        pos_.offset += n;
        pos_.column += hksimd::count_characters_portable(p, n);
        return;
    }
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

// Whether a part not yet passed begins before read_end: its stand-in, if
// it has one, is begun there (a call may end inside a spelling).
bool tracker::part_within(std::uint64_t read_end) const {
    return parts_ != nullptr && next_part_ != parts_->end() && part_within_at(next_part_, read_end);
}

bool tracker::part_within_at(std::uint64_t i, std::uint64_t read_end) const {
    const invalid_part& part = (*parts_)[i];
    return part.at + (part.stand_in != 0 ? 1 : 0) <= read_end;
}

// The stand-in bytes of the part passed last that lie at or after stop,
// left to pass where the next move begins; returns those before stop.
std::size_t tracker::owe_rest_of(const invalid_part& part, std::uint64_t stop) {
    const std::uint64_t end = part.at + part.stand_in;
    owed_ = end > stop ? end - stop : 0;
    return part.stand_in - owed_;
}

// Passes the stand-in bytes owed at the start of n bytes read; returns how
// many.
std::size_t tracker::pass_owed(std::size_t n) {
    const std::size_t k = std::min<std::size_t>(owed_, n);
    owed_ -= k;
    read_ += k;
    return k;
}

// Whether a counted block not yet passed whole begins at or before read_end.
bool tracker::block_within(std::uint64_t read_end) const {
    return parts_ != nullptr && next_block_ < parts_->blocks_end() &&
           parts_->block(next_block_).at <= read_end;
}

// Over the counted parts whose stand-ins end at or before stop, those at
// or after line_start in the compacted text adding a column each where
// they leave nothing.
void tracker::pass_blocks(std::uint64_t stop, std::uint64_t line_start) {
    while (block_within(stop)) {
        const counted_block& b = parts_->block(next_block_);
        std::size_t after_line_start = 0;
        const counted_share share = counted_before(b, block_from_, stop, line_start, after_line_start);
        const std::size_t dropped = share.bytes - share.parts * b.stand_in;
        pos_.offset += dropped;
        if (b.stand_in == 0) pos_.column += after_line_start;
        counted_parts_ += share.parts;
        counted_bytes_ += dropped;
        if (share.below < 64) {
            block_from_ = share.below;
            return;
        }
        ++next_block_;
        block_from_ = 0;
    }
}

void tracker::advance(const unsigned char* p, std::size_t n) {
    if (owed_ != 0) {
        const std::size_t k = pass_owed(n);
        p += k;
        n -= k;
    }
    if (!part_within(read_ + n) && !block_within(read_ + n)) {
        move(p, n);
        read_ += n;
        return;
    }
    if (parts_->places_wanted && !leaves_places_)
        pass_parts_placing(p, n);
    else
        pass_parts_counting(p, n);
}

// Part by part, noting where each stood: an invalid part is one column,
// and its stand-in none.
void tracker::pass_parts_placing(const unsigned char* p, std::size_t n) {
    const std::uint64_t start = read_, stop = read_ + n;
    while (part_within(stop)) {
        const invalid_part& part = (*parts_)[next_part_];
        if (!part.wants_place) {
            pass_unplaced_parts(p + (read_ - start), stop);
            continue;
        }
        move(p + (read_ - start), part.at - read_);
        parts_->note_place(next_part_++, pos_);
        pos_.offset += part.length;
        ++pos_.column;
        read_ = part.at + owe_rest_of(part, stop);
    }
    move(p + (read_ - start), stop - read_);
    read_ = stop;
}

// Up to the next part whose place is wanted, all at once: the text
// between the places wanted is moved over in one piece.
void tracker::pass_unplaced_parts(const unsigned char* p, std::uint64_t stop) {
    std::uint64_t placed = next_part_;
    while (placed < parts_->end() && !(*parts_)[placed].wants_place && part_within_at(placed, stop)) ++placed;
    const bool placed_within = placed < parts_->end() && part_within_at(placed, stop);
    const std::uint64_t until = placed_within ? (*parts_)[placed].at : stop;
    pass_parts_counting(p, until - read_, placed);
}

// All at once: the text is moved over with the stand-ins as its
// characters (a "?", the ASCII of escapes, or a code), then each part's
// bytes take the place of its stand-in's, and a part after the last newline
// is one column instead of its stand-in's. Parts from part_limit on are
// left.
void tracker::pass_parts_counting(const unsigned char* p, std::size_t n, std::uint64_t part_limit) {
    const std::uint64_t stop = read_ + n;
    // Settling passes parts with no text, from no buffer.
    const auto* newline = n != 0 ? static_cast<const unsigned char*>(memrchr(p, '\n', n)) : nullptr;
    const std::uint64_t line_start = newline ? read_ + static_cast<std::uint64_t>(newline - p) + 1 : 0;
    move(p, n);
    read_ = stop;
    // Random input has a part every few bytes: the counts are kept in
    // locals while the parts are passed.
    std::uint64_t offset = pos_.offset, column = pos_.column, i = next_part_;
    for (const std::uint64_t end = std::min(parts_->end(), part_limit); i < end; ++i) {
        const invalid_part& part = (*parts_)[i];
        if (!part_within_at(i, stop)) break;
        const std::uint64_t stand_in_end = part.at + part.stand_in;
        const std::uint64_t read_now = std::min(stand_in_end, stop) - part.at;
        offset += part.length - read_now;
        const std::uint64_t columns_read = whole_stand_ins_ ? (read_now != 0 ? 1 : 0) : read_now;
        if (part.at >= line_start) column += 1 - columns_read;
    }
    if (i != next_part_) owe_rest_of((*parts_)[i - 1], stop);
    next_part_ = i;
    pos_.offset = offset;
    pos_.column = column;
    pass_blocks(stop, line_start);
}

void tracker::settle() {
    if (part_within(read_)) pass_parts_placing(nullptr, 0);
    pass_blocks(read_, 0);
}

void tracker::advance_invalid(std::size_t n) {
    // The invalid part holds no newline: a newline never continues a
    // sequence, so it is the byte that breaks one.
    pos_.offset += n;
    ++pos_.column;
    read_ += n;
    settle();
}

void tracker::skip(std::size_t n) {
    pos_.offset += n;
    read_ += n;
    settle();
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
