// The scan that takes the invalid parts out of UTF-8 input (compact() in
// invalid_parts.h) a block of 64 bytes at a time, without a branch per
// byte: each block's bytes are classed into masks, bit j for byte j, the
// masks tell which bytes belong to whole sequences and where each invalid
// part begins, and the whole sequences (with a "?" for each part where
// parts are replaced) are packed down over the parts.
//
// A job of its own, chosen as every vector job is (simd/dispatch.h): one
// table per instruction set, the portable one the reference that every
// other must agree with, forced by name in tests.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "cli/invalid_parts.h"
#include "encodings/UTF-8_bytes.h"
#include "simd/dispatch.h"

namespace hkcli {

// The bytes a block is read with: its own and those after it that a
// sequence begun in it may need, with the byte after the last of them
// (whose place tells where an invalid part ends).
inline constexpr std::size_t UTF8_SCAN_BLOCK = 64;
inline constexpr std::size_t UTF8_SCAN_AHEAD = 8;
static_assert(UTF8_SCAN_AHEAD >= utf8_bytes::MAX_LENGTH);

struct utf8_scan_rules {
    bool question_marks;  // each part leaves a "?"; else nothing
    // No part is taken out: the scan stops before the first block in
    // which one begins, for the byte-at-a-time loop to handle it.
    bool parts_stop;
};

struct utf8_scanned {
    std::size_t read;     // the bytes from here on are not scanned yet
    std::size_t written;  // the compacted text ends here
};

namespace utf8_scan_detail {
struct byte_classes;
}

struct utf8_scan_ops {
    hksimd::isa path;
    // Compacts whole blocks from buf[from] to buf[to] (to <= from) while a
    // block and its bytes ahead are left before end, adding the parts taken
    // out to parts; at is where buf[to] stands in the compacted text. from
    // is the start of a character or part. It stops at a block boundary,
    // past what a sequence begun before it carried into the next block, and
    // before a block where a part is followed by a combining mark that a
    // letter before the part might take (unless parts are replaced), for
    // the byte-at-a-time loop to decide.
    utf8_scanned (*compact_blocks)(unsigned char* buf, std::size_t from, std::size_t to,
                                   std::size_t end, std::uint64_t at, const utf8_scan_rules& rules,
                                   invalid_parts& parts);
    // What each byte of the block at p is; p[0, UTF8_SCAN_BLOCK +
    // UTF8_SCAN_AHEAD) is read.
    utf8_scan_detail::byte_classes (*classes)(const unsigned char* p);
};

extern constinit hksimd::dispatcher<utf8_scan_ops> utf8_scan_dispatch;
inline const utf8_scan_ops& utf8_scan() { return utf8_scan_dispatch.active(); }
// The tables the processor runs, the portable one first; for tests.
std::vector<const utf8_scan_ops*> available_utf8_scans();

extern const utf8_scan_ops portable_utf8_scan;
#if defined(__x86_64__)
extern const utf8_scan_ops avx512_utf8_scan;
#endif

namespace utf8_scan_detail {

// What each byte of a block is, as masks; the same for every path.
struct byte_classes {
    std::uint64_t ascii;
    std::uint64_t continuation;
    std::uint64_t continuation_ahead;  // of the bytes after the block
    // Leads followed by at least k + 1 continuation bytes in a whole
    // sequence (lead[0]: every lead of two bytes or more).
    std::uint64_t lead[utf8_bytes::MAX_LENGTH - 1];
    // A combining mark that a letter takes into a code of its own (CC 84,
    // CC 8C) begins here, and in the bytes ahead.
    std::uint64_t joining_mark;
    std::uint64_t joining_mark_ahead;
    // Leads of an overlong form, if the sequence is whole.
    std::uint64_t overlong;
};

// What a sequence begun in one block carries into the next: its bytes
// there that stay (a whole sequence), or that belong to it at all.
struct carry {
    std::uint64_t kept = 0;
    std::uint64_t covered = 0;
};

struct block_layout {
    std::uint64_t kept;    // bytes of whole sequences
    std::uint64_t starts;  // first bytes of invalid parts
    // Leads whose first k + 1 followers are continuation bytes: a part
    // that a broken lead begins has one byte for each of these it is in.
    std::uint64_t followed[utf8_bytes::MAX_LENGTH - 1];
    carry out;
};

constexpr std::size_t SPANS = utf8_bytes::MAX_LENGTH - 1;

constexpr block_layout layout_of(const byte_classes& c, const carry& in) {
    block_layout l{};
    std::uint64_t broken = 0, covered = in.covered, spill_covered = 0;
    std::uint64_t run = ~std::uint64_t{0};
    for (std::size_t k = 0; k < SPANS; ++k) {
        const unsigned s = static_cast<unsigned>(k + 1);
        const std::uint64_t continues = (c.continuation >> s) | (c.continuation_ahead << (64 - s));
        run &= c.lead[k] & continues;
        l.followed[k] = run;
        broken |= c.lead[k] & ~run;
        covered |= run << s;
        spill_covered |= run >> (64 - s);
    }
    const std::uint64_t whole = c.lead[0] & ~broken & ~c.overlong;
    std::uint64_t kept = c.ascii | whole | in.kept, spill_kept = 0;
    for (std::size_t k = 0; k < SPANS; ++k) {
        const unsigned s = static_cast<unsigned>(k + 1);
        kept |= (whole & c.lead[k]) << s;
        spill_kept |= (whole & c.lead[k]) >> (64 - s);
    }
    l.kept = kept;
    // An overlong form is a part of its own bytes, all covered.
    l.starts = (~c.continuation & ~c.ascii & ~whole) | (c.continuation & ~covered);
    l.out = {spill_kept, spill_covered};
    return l;
}

// Whether the block must be left to the byte-at-a-time loop: a part
// followed by a mark that a letter may take, where the part leaves nothing.
// The parts that begin in the block are looked at, also where they end in
// the bytes ahead; one before the block was looked at before it.
constexpr bool mark_after_part(const byte_classes& c, const block_layout& l) {
    const std::uint64_t part_before = ~((l.kept << 1) | 1u);
    const std::uint64_t part_before_ahead =
        ((l.out.covered & ~l.out.kept) << 1) | ((l.kept >> 63) ^ 1u);
    return ((c.joining_mark & part_before) | (c.joining_mark_ahead & part_before_ahead)) != 0;
}

constexpr std::size_t part_length(const block_layout& l, unsigned j) {
    std::size_t n = 1;
    for (std::size_t k = 0; k < SPANS; ++k) n += (l.followed[k] >> j) & 1u;
    return n;
}

// Adds the parts that begin in the block at buf (its first byte), whose
// text comes out from `at` on.
inline void add_parts(const block_layout& l, std::uint64_t out_mask, const unsigned char* block,
                      std::uint64_t at, bool question_marks, invalid_parts& parts) {
    for (std::uint64_t s = l.starts; s != 0; s &= s - 1) {
        const auto j = static_cast<unsigned>(std::countr_zero(s));
        invalid_part& part = parts.add();
        part.at = at + static_cast<std::uint64_t>(std::popcount(out_mask & ((std::uint64_t{1} << j) - 1)));
        part.length = static_cast<std::uint8_t>(part_length(l, j));
        part.stand_in = question_marks ? 1 : 0;
        std::memcpy(part.bytes.data(), block + j, part.bytes.size());
    }
}

// Counts the parts that begin in the block instead, where no place is wanted.
inline void count_parts(const block_layout& l, std::uint64_t out_mask, std::uint64_t at,
                        const carry& in, bool question_marks, invalid_parts& parts) {
    const auto carried = static_cast<unsigned>(std::popcount(in.covered & ~in.kept));
    const auto past = static_cast<unsigned>(std::popcount(l.out.covered & ~l.out.kept));
    parts.add_block({.at = at,
                     .out = out_mask,
                     .starts = l.starts,
                     .bytes = static_cast<std::uint16_t>(std::popcount(~l.kept) - carried + past),
                     .carried = static_cast<std::uint8_t>(carried),
                     .stand_in = static_cast<std::uint8_t>(question_marks ? 1 : 0)});
}

// What the block at `block` comes to, its parts added: the bytes that come
// out of it, or nullopt where the scan stops before it.
inline std::optional<std::uint64_t> take_block(const byte_classes& c, const block_layout& l,
                                               const carry& in, const unsigned char* block,
                                               std::uint64_t at, const utf8_scan_rules& rules,
                                               invalid_parts& parts) {
    if (l.starts == 0) return l.kept;
    if (rules.parts_stop || (!rules.question_marks && mark_after_part(c, l))) return std::nullopt;
    const std::uint64_t out_mask = l.kept | (rules.question_marks ? l.starts : 0);
    if (parts.counting())
        count_parts(l, out_mask, at, in, rules.question_marks, parts);
    else
        add_parts(l, out_mask, block, at, rules.question_marks, parts);
    return out_mask;
}

// The bytes at buf[i] that a sequence of the block before carried into
// this one: moved down where they stay, passed where they belong to a part.
inline void finish_carry(unsigned char* buf, std::size_t& i, std::size_t& o, const carry& c) {
    const auto n = static_cast<std::size_t>(std::popcount(c.covered));
    if (c.kept != 0) std::memmove(buf + o, buf + i, n);
    if (c.kept != 0) o += n;
    i += n;
}

}  // namespace utf8_scan_detail

}  // namespace hkcli
