// The invalid parts of the input, found by the command with the code set's
// byte rules and taken out before the module reads the text around them.
// The module would swallow the byte that broke a sequence; taken out here,
// each part is handled as the mode says while the valid text on both sides
// goes through the module in whole buffers.
//
// The input is compacted in place: valid text moves down over the parts,
// and each part leaves behind what stands for it in the text the module
// reads, nothing or a "?", whichever the module turns into exactly what
// the mode writes for the part and which reads, for the characters around
// it, as the part did. A part that has no such stand-in stays where it is
// and ends the compacted text; the stream loop handles it on its own.
//
// Where the mode writes escapes, a part's stand-in is one byte, 1A, that
// every module writes as itself, widened into the escapes of the part's
// bytes in the output (or, where that cannot be, the escapes themselves,
// ASCII); where Big5 is replaced with U+FFFD, a code that the module
// writes as U+FFFD. Where it may be longer than the part, it cannot be
// written in the part's place; the input is then spelt as it is read,
// into the buffer the module reads (spell()).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include "cli/options.h"
#include "cli/positions.h"
#include "encodings/UTF-8_bytes.h"
#include "host/hkconv_host.h"

namespace hkcli {

// Sixteen bytes: random input has a part every few bytes.
struct invalid_part {
    std::uint64_t at : 63 = 0;  // where its stand-in begins in the compacted text
    // Whether a tracker that passes it notes where it stood: checking, only
    // the first part of each kind is placed in the report.
    std::uint64_t wants_place : 1 = 1;
    std::uint8_t length = 0;    // its bytes in the input
    std::uint8_t stand_in = 0;  // bytes that stand for it: 0, 1 for a "?", or its spelling
    std::array<unsigned char, utf8_bytes::MAX_LENGTH> bytes{};
};
static_assert(sizeof(invalid_part) == 16);

// The kinds of invalid parts (their bytes) met so far, for telling the
// first part of each kind.
class kinds_met {
public:
    // True for a part of a kind not met before.
    bool meet(const invalid_part& part);

private:
    // Random input has a part every few bytes, most of one or two bytes:
    // those kinds are bits, by their bytes.
    std::vector<std::uint64_t> short_kinds_;
    std::unordered_set<std::uint64_t> longer_kinds_;
};

// The parts that begin in one block of text, counted rather than listed
// once no part's place is wanted (random input has a part every few
// bytes): bit j of each mask stands for byte j of the block, and the masks
// tell where each part's stand-in lies. A part found alone is a block of
// its own, at bit 0.
struct counted_block {
    std::uint64_t at = 0;      // where the block's text begins in the compacted text
    std::uint64_t out = 0;     // the block's bytes that stay, and the stand-ins
    std::uint64_t starts = 0;  // the first byte of each part
    std::uint16_t bytes = 0;   // bytes of its parts in the input, also past the block
    std::uint8_t carried = 0;  // bytes at its start of a part begun before it
    std::uint8_t stand_in = 0;

    // Bytes in the input of the parts that begin before bit `below`, a byte
    // that comes out (or 64: all).
    std::size_t bytes_before(unsigned below) const;
};

// The parts of a counted block before a place in the compacted text.
struct counted_share {
    unsigned below;       // the parts that begin below this bit are before it
    std::size_t parts;    // of them, not before `from`
    std::size_t bytes;    // their bytes in the input
};

// The parts taken out, numbered from the start of the input; those that
// every tracker has passed are forgotten. Where places are not wanted they
// are counted in blocks instead, after every listed part.
class invalid_parts {
public:
    std::uint64_t end() const { return first_ + parts_.size(); }
    const invalid_part& operator[](std::uint64_t i) const { return parts_[i - first_]; }
    invalid_part& operator[](std::uint64_t i) { return parts_[i - first_]; }
    // The parts from i on, in one array.
    std::span<const invalid_part> from(std::uint64_t i) const {
        return std::span<const invalid_part>(parts_).subspan(static_cast<std::size_t>(i - first_));
    }
    // A new part at the end, filled in where it stays.
    invalid_part& add() { return parts_.emplace_back(); }
    void forget_before(std::uint64_t i);

    // Whether a tracker that passes a part notes where it stood; passing
    // many parts at once costs less without.
    bool places_wanted = true;
    void note_place(std::uint64_t i, const position& pos);
    // Where part i stood, if a tracker noted it; asked for in the order of
    // the parts, each once, so that the places before it are forgotten.
    std::optional<position> take_place(std::uint64_t i);

    // Counted blocks, numbered as the parts are.
    std::uint64_t blocks_end() const { return first_block_ + blocks_.size(); }
    const counted_block& block(std::uint64_t i) const { return blocks_[i - first_block_]; }
    void add_block(const counted_block& b) { blocks_.push_back(b); }
    void forget_blocks_before(std::uint64_t i);
    // Whether a part found now is counted, not listed.
    bool counting() const { return !places_wanted; }

private:
    std::vector<invalid_part> parts_;
    std::uint64_t first_ = 0;
    std::vector<counted_block> blocks_;
    std::uint64_t first_block_ = 0;
    std::deque<std::pair<std::uint64_t, position>> places_;  // in the order of the parts
};

// What stands for an invalid part in the compacted text.
enum class stand_in {
    nothing,        // the part is dropped
    question_mark,  // the module writes the "?" it would write for the part
    none,           // no stand-in: the part stays and ends the compacted text
};

// The parts of block b whose stand-ins end at or before `stop` in the
// compacted text, from bit `from` on (where the parts before it were
// passed), and of those the ones at or after `line_start`.
counted_share counted_before(const counted_block& b, unsigned from, std::uint64_t stop,
                             std::uint64_t line_start, std::size_t& after_line_start);

// The stand-in a run uses for every invalid part it may take out.
stand_in stand_in_for(hkhost::codeset_family to, invalid_mode mode, bool checking);

// The Big5 codes of the right shape that a module refuses, having no
// character for them: learnt from the module itself, so that they can be
// taken out with the other invalid parts.
class refused_codes {
public:
    void add(unsigned code) { bits_[code / 64] |= std::uint64_t{1} << (code % 64); }
    bool has(unsigned code) const { return (bits_[code / 64] >> (code % 64)) & 1; }

private:
    std::array<std::uint64_t, 65536 / 64> bits_{};
};

struct compaction_rules {
    hkhost::codeset_family family;  // of the input
    stand_in form;
    bool restoring;  // escapes in the input are turned back into bytes
    // Taken out too where the form is nothing, when known.
    const refused_codes* refused = nullptr;
};

struct compaction {
    std::size_t written;  // the compacted text ends here
    std::size_t read;     // the bytes from here on are not compacted yet
    bool at_kept_part;    // read stands at an invalid part that stays
};

// Compacts the bytes buf[from, end) to buf[to, ...) (to <= from), adding
// the parts taken out to parts; stream_at is where buf[to] stands in the
// compacted text. It stops at a part that stays, and before a character or
// part whose end or next byte is not read yet, unless at_end says the
// input ends at end: then a character cut off there is kept for the module
// to report.
compaction compact(const compaction_rules& rules, unsigned char* buf, std::size_t to,
                   std::size_t from, std::size_t end, bool at_end, std::uint64_t stream_at,
                   invalid_parts& parts);

// How a part is spelt: each of its bytes as a word, the first byte's and
// the later bytes' of their own lengths. The escapes of the bytes (a prefix
// and two hexadecimal digits each), or one text for the whole part that
// the module turns into what the mode writes for it.
class spelling {
public:
    static spelling escapes(std::string_view prefix);
    static spelling whole_parts(std::string_view stand_in);
    std::size_t length(std::size_t part_length) const {
        return lengths_[1] + (part_length - 1) * lengths_[0];
    }
    // Room that takes the spelling of any part, with its last word.
    std::size_t room_for_any_part() const { return length(utf8_bytes::MAX_LENGTH) + word_room; }
    // Writes the spelling of byte b of a part, its first or a later one, at
    // out with up to a word after it, which the next bytes written
    // overwrite; returns the length of the spelling.
    std::size_t write(unsigned char b, bool first, unsigned char* out) const {
        const std::uint64_t w = word(b, first);
        std::memcpy(out, &w, word_room);
        return word_length(first);
    }
    // Looked up without a branch: random input has a part every few bytes.
    std::uint64_t word(unsigned char b, std::uint64_t first) const { return words_[b + ((first ^ 1) << 8)]; }
    std::size_t word_length(std::uint64_t first) const { return lengths_[first]; }
    static constexpr std::size_t word_room = 8;
    // Whether each part is spelt as a whole, one text whatever its bytes.
    bool whole() const { return lengths_[0] == 0; }
    // Whether that text is one byte.
    bool one_byte() const { return whole() && lengths_[1] == 1; }

private:
    spelling() = default;
    // The first byte's at [b], a later byte's at [256 + b]; the lengths of
    // a later byte's and of the first's.
    std::array<std::uint64_t, 512> words_{};
    std::array<std::size_t, 2> lengths_{};
};

struct spelt {
    std::size_t read;     // the bytes from here on are not spelt yet
    std::size_t written;  // the spelt text ends here
};

// Spells the n bytes at in into out (room bytes of it) as the byte rules of
// family read them: characters as they are, every invalid part (and each
// Big5 code in refused, if any) as its bytes' spellings, added to parts (listed, with where each stands in the
// spelt text: stream_at is where out[0] stands). It stops before a
// character or part whose end is not read yet, unless at_end says the input
// ends after the n bytes: a character cut off there is kept for the module
// to report. Whatever fits is written; room of spell.room_for_any_part()
// always takes the next character or part.
spelt spell(hkhost::codeset_family family, const spelling& spell, const refused_codes* refused,
            const unsigned char* in, std::size_t n, bool at_end, unsigned char* out,
            std::size_t room, std::uint64_t stream_at, invalid_parts& parts);

}  // namespace hkcli
