#include "cli/invalid_parts.h"

#include <algorithm>
#include <bit>
#include <cstring>


#include "cli/utf8_scan.h"
#include "encodings/BIG5-HKSCS2008_bytes.h"
#include "simd/big5_shapes.h"

namespace hkcli {

void invalid_parts::forget_before(std::uint64_t i) {
    // Moved down only once the parts to forget are as many as the rest,
    // so that each part is moved once on average.
    const std::size_t forgotten = static_cast<std::size_t>(i - first_);
    if (forgotten == 0 || forgotten < parts_.size() - forgotten) return;
    parts_.erase(parts_.begin(), parts_.begin() + static_cast<std::ptrdiff_t>(forgotten));
    first_ = i;
}

void invalid_parts::forget_blocks_before(std::uint64_t i) {
    const std::size_t forgotten = static_cast<std::size_t>(i - first_block_);
    if (forgotten == 0 || forgotten < blocks_.size() - forgotten) return;
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(forgotten));
    first_block_ = i;
}

bool kinds_met::meet(const invalid_part& part) {
    constexpr std::size_t single = 256;
    if (part.length <= 2) {
        if (short_kinds_.empty()) short_kinds_.assign((single + 256 * 256) / 64, 0);
        const std::size_t slot =
            part.length == 1 ? part.bytes[0] : single + part.bytes[0] * 256u + part.bytes[1];
        std::uint64_t& word = short_kinds_[slot / 64];
        const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
        const bool met = (word & bit) != 0;
        word |= bit;
        return !met;
    }
    // The bytes past the part's own are not its kind.
    std::uint64_t key = part.length;
    for (std::size_t k = 0; k < part.length; ++k) key |= std::uint64_t{part.bytes[k]} << (8 * (k + 1));
    return longer_kinds_.insert(key).second;
}

namespace {

std::uint64_t bits_below(unsigned n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

// The place of the bit that is the k-th (from 0) set in mask, or 64.
unsigned nth_set(std::uint64_t mask, std::size_t k) {
    if (k >= static_cast<std::size_t>(std::popcount(mask))) return 64;
    for (std::size_t i = 0; i < k && mask != 0; ++i) mask &= mask - 1;
    return mask == 0 ? 64u : static_cast<unsigned>(std::countr_zero(mask));
}

}  // namespace

std::size_t counted_block::bytes_before(unsigned below) const {
    if (below >= 64) return bytes;
    if (below == 0) return 0;
    const std::uint64_t kept = out & ~(stand_in != 0 ? starts : 0);
    return static_cast<std::size_t>(std::popcount(~kept & bits_below(below))) - carried;
}

counted_share counted_before(const counted_block& b, unsigned from, std::uint64_t stop,
                             std::uint64_t line_start, std::size_t& after_line_start) {
    after_line_start = 0;
    if (stop < b.at) return {from, 0, 0};
    // The parts before the first byte that comes out past stop: a part's
    // stand-in ends before that byte exactly when the part begins below it.
    const unsigned below = nth_set(b.out, static_cast<std::size_t>(stop - b.at));
    const std::uint64_t passed = b.starts & bits_below(below) & ~bits_below(from);
    const counted_share share{below, static_cast<std::size_t>(std::popcount(passed)),
                              b.bytes_before(below) - b.bytes_before(from)};
    // A part is at or after line_start where no more than line_start - at
    // bytes come out before it.
    if (line_start <= b.at) {
        after_line_start = share.parts;
    } else {
        const unsigned first_after = nth_set(b.out, static_cast<std::size_t>(line_start - b.at - 1));
        if (first_after < 64)
            after_line_start = static_cast<std::size_t>(std::popcount(passed & ~bits_below(first_after + 1)));
    }
    return share;
}

std::optional<position> invalid_parts::take_place(std::uint64_t i) {
    while (!places_.empty() && places_.front().first < i) places_.pop_front();
    if (places_.empty() || places_.front().first != i) return std::nullopt;
    const position pos = places_.front().second;
    places_.pop_front();
    return pos;
}

void invalid_parts::note_place(std::uint64_t i, const position& pos) {
    // Every tracker that passes a part finds it at the same place.
    if (places_.empty() || places_.back().first < i) places_.emplace_back(i, pos);
}

stand_in stand_in_for(hkhost::codeset_family to, invalid_mode mode, bool checking) {
    // Checking writes nothing, so a part may as well be dropped.
    if (checking) return stand_in::nothing;
    switch (mode) {
        case invalid_mode::discard: return stand_in::nothing;
        // The replacement a Big5 target writes for invalid input is "?",
        // which every source code set writes as the byte 3F. A UTF-8
        // target writes U+FFFD, which no Big5 code stands for.
        case invalid_mode::replace:
            return to == hkhost::codeset_family::big5 ? stand_in::question_mark : stand_in::none;
        // An escape per byte is longer than the part: it cannot be written
        // in its place.
        case invalid_mode::hex:
        case invalid_mode::stop: return stand_in::none;
    }
    return stand_in::none;
}

namespace {

// What the bytes at p begin, as the byte rules of the input read them.
struct shape {
    enum kind { character, invalid, unfinished } what;
    std::size_t length;  // of the character, of the invalid part, or of what is there
};

inline shape utf8_shape(const unsigned char* p, std::size_t n) {
    const std::size_t len = utf8_bytes::sequence_length(p[0]);
    if (len == 0) return {shape::invalid, 1};
    std::size_t k = 1;
    while (k < len && k < n && utf8_bytes::is_continuation(p[k])) ++k;
    // An overlong form is invalid whole, as the module finds it.
    if (k == len && len >= 3 && p[1] < utf8_bytes::lowest_second_byte(p[0]))
        return {shape::invalid, len};
    if (k == len) return {shape::character, len};
    return k == n ? shape{shape::unfinished, n} : shape{shape::invalid, k};
}

unsigned big5_code(const unsigned char* p) { return p[0] * 256u + p[1]; }

// The codes taken out as refused, if any.
const refused_codes* refused_taken_out(const compaction_rules& rules) {
    return rules.form == stand_in::nothing ? rules.refused : nullptr;
}

shape big5_shape(const unsigned char* p, std::size_t n, const refused_codes* refused) {
    if (p[0] < 0x80) return {shape::character, 1};
    if (!big5_bytes::is_lead(p[0])) return {shape::invalid, 1};
    if (n < 2) return {shape::unfinished, 1};
    // A lead byte without its trail byte is invalid alone; the next byte is
    // read again.
    if (!big5_bytes::is_trail(p[1])) return {shape::invalid, 1};
    return refused != nullptr && refused->has(big5_code(p)) ? shape{shape::invalid, 2}
                                                            : shape{shape::character, 2};
}

bool clean(unsigned char b) { return hkhost::last_clean_cut(&b, 1) == 1; }

// Whether the text after a dropped part may follow the text before it
// directly: only where no conversion could hold what came before and join
// it with what comes after, as the part would have kept it from doing. A
// letter takes in the marks U+0304 and U+030C that follow it (the
// composition table of the modules); with escapes turned back into bytes,
// a clean byte on either side ends every escape. nullopt: the byte that
// tells is not read yet.
std::optional<bool> may_close_up(const compaction_rules& rules, const unsigned char* before,
                                 const unsigned char* after, std::size_t after_read) {
    if (after == nullptr) return true;
    if (rules.family == hkhost::codeset_family::utf8 && *after == 0xCC) {
        if (after_read < 2) return std::nullopt;
        if (after[1] == 0x84 || after[1] == 0x8C) return false;
    }
    return !rules.restoring || clean(*after) || (before != nullptr && clean(*before));
}

// Valid Big5 passes as it stands: in place while nothing has been taken
// out before it, moved down over the parts once something has. One pass
// with no call a character, since clean text is most of what is read.
void skip_valid_big5(unsigned char* buf, std::size_t& i, std::size_t& o, std::size_t end,
                     const refused_codes* refused) {
    const std::size_t start = i;
    while (i < end) {
        const unsigned char b = buf[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        if (end - i < 2 || !big5_bytes::is_lead(b) || !big5_bytes::is_trail(buf[i + 1])) break;
        if (refused != nullptr && refused->has(big5_code(buf + i))) break;
        i += 2;
    }
    if (o != start) std::memmove(buf + o, buf + start, i - start);
    o += i - start;
}

// Where the codes of a block that the module refuses begin.
std::uint64_t refused_in_block(const unsigned char* p, std::uint64_t codes, const refused_codes& refused) {
    std::uint64_t found = 0;
    for (; codes != 0; codes &= codes - 1) {
        const int j = std::countr_zero(codes);
        found |= std::uint64_t{refused.has(big5_code(p + j))} << j;
    }
    return found;
}

// Big5 taken apart 64 bytes at a time where every invalid part is dropped:
// the parts of a block are listed and its other bytes kept, with no branch
// per byte. A block that ends on a lead byte ends before it, so that every
// block begins with a character or a part; the last 64 bytes are left to
// the byte rules, which know where the input ends.
void take_out_big5_blocks(const compaction_rules& rules, unsigned char* buf, std::size_t& i,
                          std::size_t& o, std::size_t end, std::size_t to,
                          std::uint64_t stream_at, invalid_parts& parts) {
    const hksimd::big5_shape_ops& ops = hksimd::big5_shape_paths.active();
    const refused_codes* refused = refused_taken_out(rules);
    while (end - i > hksimd::SHAPE_BLOCK) {
        const unsigned char* const p = buf + i;
        const hksimd::big5_block_shapes shapes = ops.shapes(p);
        const std::uint64_t last = std::uint64_t{1} << 63;
        const std::uint64_t in_block = shapes.codes & last ? ~last : ~std::uint64_t{0};
        const std::uint64_t codes = shapes.codes & in_block;
        const std::uint64_t refused_starts = refused ? refused_in_block(p, codes, *refused) : 0;
        const std::uint64_t dropped = shapes.lone_bytes | refused_starts | (refused_starts << 1);
        const std::size_t length = in_block == ~std::uint64_t{0} ? 64 : 63;
        if (dropped == 0 && o == i) {
            i += length;
            o += length;
            continue;
        }
        const std::uint64_t kept = in_block & ~dropped;
        if (parts.counting()) {
            const std::size_t kept_bytes = ops.keep(buf + o, p, kept);
            parts.add_block({.at = stream_at + (o - to),
                             .out = kept,
                             .starts = shapes.lone_bytes | refused_starts,
                             .bytes = static_cast<std::uint16_t>(length - kept_bytes),
                             .carried = 0,
                             .stand_in = 0});
            o += kept_bytes;
            i += length;
            continue;
        }
        // Each part stands where the bytes kept before it end.
        std::size_t dropped_before = 0;
        for (std::uint64_t starts = shapes.lone_bytes | refused_starts; starts != 0; starts &= starts - 1) {
            const auto j = static_cast<std::size_t>(std::countr_zero(starts));
            invalid_part& part = parts.add();
            part.at = stream_at + (o - to) + (j - dropped_before);
            part.length = (refused_starts >> j) & 1 ? 2 : 1;
            std::memcpy(part.bytes.data(), p + j, part.length);
            dropped_before += part.length;
        }
        o += ops.keep(buf + o, p, kept);
        i += length;
    }
}

}  // namespace

compaction compact(const compaction_rules& rules, unsigned char* buf, std::size_t to,
                   std::size_t from, std::size_t end, bool at_end, std::uint64_t stream_at,
                   invalid_parts& parts) {
    const bool utf8 = rules.family == hkhost::codeset_family::utf8;
    // Dropping every part leaves nothing to decide part by part.
    const bool big5_blocks = !utf8 && rules.form == stand_in::nothing && !rules.restoring;
    const refused_codes* const refused = refused_taken_out(rules);
    const utf8_scan_rules block_rules{
        rules.form == stand_in::question_mark,
        rules.form == stand_in::none || (rules.form == stand_in::nothing && rules.restoring)};
    std::size_t i = from, o = to;
    std::size_t blocks_from = from;  // where whole blocks are tried next
    while (i < end) {
        if (utf8 && i >= blocks_from) {
            const utf8_scanned s =
                utf8_scan().compact_blocks(buf, i, o, end, stream_at + (o - to), block_rules, parts);
            i = s.read;
            o = s.written;
            // The block that stopped the scan goes a byte at a time.
            blocks_from = i + UTF8_SCAN_BLOCK;
        } else if (big5_blocks) {
            take_out_big5_blocks(rules, buf, i, o, end, to, stream_at, parts);
            skip_valid_big5(buf, i, o, end, refused);
        } else if (!utf8) {
            skip_valid_big5(buf, i, o, end, refused);
        }
        // ASCII eight bytes at a time; each word is loaded before it is
        // stored, so the copy may overlap where it came from.
        while (end - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, buf + i, 8);
            if (word & 0x8080808080808080u) break;
            std::memcpy(buf + o, &word, 8);
            i += 8;
            o += 8;
        }
        if (i == end) break;
        const shape s = utf8 ? utf8_shape(buf + i, end - i) : big5_shape(buf + i, end - i, refused);
        if (s.what == shape::character) {
            for (std::size_t k = 0; k < s.length; ++k) buf[o + k] = buf[i + k];
            i += s.length;
            o += s.length;
            continue;
        }
        if (s.what == shape::unfinished) {
            if (!at_end) break;
            // Cut off by the end of the input: the module reports it.
            for (std::size_t k = 0; k < s.length; ++k) buf[o + k] = buf[i + k];
            i += s.length;
            o += s.length;
            continue;
        }
        const std::size_t after = i + s.length;
        if (after == end && !at_end) break;
        const unsigned char* next = after < end ? buf + after : nullptr;
        const unsigned char* last = o > to ? buf + o - 1 : nullptr;
        if (rules.form == stand_in::nothing) {
            const std::optional<bool> close = may_close_up(rules, last, next, end - after);
            if (!close && !at_end) break;
            if (close == false) return {o, i, true};
        }
        if (rules.form == stand_in::none) return {o, i, true};
        const bool marked = rules.form == stand_in::question_mark;
        if (parts.counting()) {
            parts.add_block({.at = stream_at + (o - to),
                             .out = marked ? 1u : 0u,
                             .starts = 1,
                             .bytes = static_cast<std::uint16_t>(s.length),
                             .carried = 0,
                             .stand_in = static_cast<std::uint8_t>(marked ? 1 : 0)});
        } else {
            invalid_part& part = parts.add();
            part.at = stream_at + (o - to);
            part.length = static_cast<std::uint8_t>(s.length);
            part.stand_in = marked ? 1 : 0;
            std::memcpy(part.bytes.data(), buf + i, s.length);
        }
        if (marked) buf[o++] = '?';
        i = after;
    }
    return {o, i, false};
}

spelling spelling::escapes(std::string_view prefix) {
    static constexpr char hex[] = "0123456789ABCDEF";
    spelling sp;
    const std::size_t n = std::min(prefix.size(), word_room - 2);
    sp.lengths_ = {n + 2, n + 2};
    std::array<char, word_room> word{};
    std::memcpy(word.data(), prefix.data(), n);
    for (unsigned b = 0; b < 256; ++b) {
        word[n] = hex[b >> 4];
        word[n + 1] = hex[b & 0xF];
        std::memcpy(&sp.words_[b], word.data(), word_room);
        sp.words_[256 + b] = sp.words_[b];
    }
    return sp;
}

spelling spelling::whole_parts(std::string_view stand_in) {
    spelling sp;
    sp.lengths_ = {0, std::min(stand_in.size(), word_room)};
    std::uint64_t word = 0;
    std::memcpy(&word, stand_in.data(), sp.lengths_[1]);
    std::fill_n(sp.words_.begin(), 256, word);
    return sp;
}

namespace {

// Where a block's bytes are spelt: each byte whose bit is set in `spelt` as
// its spelling, every other as itself.
struct spelt_block {
    const unsigned char* in;
    std::size_t length;        // its bytes, 64 or fewer
    std::uint64_t spelt;       // bytes of invalid parts
    std::uint64_t starts;      // first bytes of parts
};

// write_spelt where each part is spelt as one byte: the block with a
// stand-in on the first byte of each part, its other bytes of parts left
// out in one step.
template <std::size_t Copied, typename Length>
std::size_t write_one_byte_stand_ins(const spelt_block& b, const spelling& spell, unsigned char* out,
                                     std::uint64_t at, Length part_length, invalid_parts& parts) {
    std::array<unsigned char, 64> block;
    std::memcpy(block.data(), b.in, b.length);
    const std::uint64_t out_mask = (~b.spelt | b.starts) & bits_below(static_cast<unsigned>(b.length));
    const auto stand_in = static_cast<unsigned char>(spell.word(0, 1));
    // The bytes left out before each part: those of a part begun in the
    // block before, at its start, then all but the first of each part.
    std::size_t left_out = static_cast<std::size_t>(std::countr_one(b.spelt & ~b.starts));
    for (std::uint64_t s = b.starts; s != 0; s &= s - 1) {
        const auto j = static_cast<unsigned>(std::countr_zero(s));
        block[j] = stand_in;
        invalid_part& part = parts.add();
        part.at = at + j - left_out;
        part.length = static_cast<std::uint8_t>(part_length(j));
        left_out += part.length - 1u;
        part.stand_in = 1;
        // Copied bytes past a part's own (never past those read) go unread.
        std::memcpy(part.bytes.data(), b.in + j, Copied);
    }
    return hksimd::big5_shape_paths.active().keep(out, block.data(), out_mask);
}

// Writes the block at out, lists the parts that begin in it (its text
// written from `at` on; part_length(j) is the length of the one that
// begins at j, and Copied bytes from its first are read, at most its
// longest) and returns the bytes written. out has room for the
// spelling of every byte and a word more. Each byte is stored as a word,
// without a branch: its spelling or itself, which the next byte overwrites
// past its end.
template <std::size_t Copied, typename Length>
std::size_t write_spelt(const spelt_block& b, const spelling& spell, unsigned char* out,
                        std::uint64_t at, Length part_length, invalid_parts& parts) {
    if (b.spelt == 0) {
        std::memcpy(out, b.in, b.length);
        return b.length;
    }
    if (spell.one_byte()) return write_one_byte_stand_ins<Copied>(b, spell, out, at, part_length, parts);
    std::array<std::uint16_t, 64> written_before;
    std::size_t o = 0;
    for (std::size_t j = 0; j < b.length; ++j) {
        const unsigned char c = b.in[j];
        const std::uint64_t spelt = 0 - ((b.spelt >> j) & 1u);  // all ones where spelt
        const std::uint64_t first = (b.starts >> j) & 1u;
        const std::uint64_t word = (spell.word(c, first) & spelt) | (c & ~spelt);
        std::memcpy(out + o, &word, sizeof word);
        written_before[j] = static_cast<std::uint16_t>(o);
        o += 1 + ((spell.word_length(first) - 1) & spelt);
    }
    for (std::uint64_t s = b.starts; s != 0; s &= s - 1) {
        const auto j = static_cast<unsigned>(std::countr_zero(s));
        invalid_part& part = parts.add();
        part.at = at + written_before[j];
        part.length = static_cast<std::uint8_t>(part_length(j));
        part.stand_in = static_cast<std::uint8_t>(spell.length(part.length));
        // Copied bytes past a part's own (never past those read) go unread.
        std::memcpy(part.bytes.data(), b.in + j, Copied);
    }
    return o;
}

// Room for a block spelt whole.
std::size_t block_room(const spelling& spell) {
    return 64 * std::max(spell.word_length(1), spell.word_length(0)) + spelling::word_room;
}

// UTF-8 spelt 64 bytes at a time while a block and its bytes ahead are
// read and there is room for it; it stops at a block boundary, past what a
// sequence begun before it carried into the next block.
void spell_utf8_blocks(const spelling& spell, const unsigned char* in, std::size_t n,
                       unsigned char* out, std::size_t room, std::uint64_t stream_at,
                       invalid_parts& parts, std::size_t& i, std::size_t& o) {
    using namespace utf8_scan_detail;
    const utf8_scan_ops& ops = utf8_scan();
    carry c;
    while (n - i >= UTF8_SCAN_BLOCK + UTF8_SCAN_AHEAD && room - o >= block_room(spell)) {
        const block_layout l = layout_of(ops.classes(in + i), c);
        const spelt_block b{in + i, UTF8_SCAN_BLOCK, ~l.kept, l.starts};
        o += write_spelt<utf8_bytes::MAX_LENGTH>(b, spell, out + o, stream_at + o,
                                                 [&](unsigned j) { return part_length(l, j); }, parts);
        i += UTF8_SCAN_BLOCK;
        c = l.out;
    }
    // The bytes carried into the next block: the end of a character, or of
    // a part listed with the block before.
    const auto carried = static_cast<std::size_t>(std::popcount(c.covered));
    if (carried == 0) return;
    const spelt_block b{in + i, carried, c.kept != 0 ? 0 : bits_below(static_cast<unsigned>(carried)), 0};
    o += write_spelt<0>(b, spell, out + o, stream_at + o, [](unsigned) { return 0u; }, parts);
    i += carried;
}

// Big5 spelt 64 bytes at a time, as spell_utf8_blocks; a block that ends
// on a lead byte ends before it.
void spell_big5_blocks(const spelling& spell, const refused_codes* refused, const unsigned char* in,
                       std::size_t n, unsigned char* out, std::size_t room, std::uint64_t stream_at,
                       invalid_parts& parts, std::size_t& i, std::size_t& o) {
    const hksimd::big5_shape_ops& ops = hksimd::big5_shape_paths.active();
    while (n - i > hksimd::SHAPE_BLOCK && room - o >= block_room(spell)) {
        const hksimd::big5_block_shapes shapes = ops.shapes(in + i);
        const std::uint64_t last = std::uint64_t{1} << 63;
        const std::uint64_t in_block = shapes.codes & last ? ~last : ~std::uint64_t{0};
        const std::uint64_t codes = shapes.codes & in_block;
        const std::uint64_t refused_starts = refused ? refused_in_block(in + i, codes, *refused) : 0;
        const std::size_t length = in_block == ~std::uint64_t{0} ? 64 : 63;
        const std::uint64_t starts = shapes.lone_bytes | refused_starts;
        const spelt_block b{in + i, length, starts | (refused_starts << 1), starts};
        o += write_spelt<2>(b, spell, out + o, stream_at + o,
                            [&](unsigned j) { return (refused_starts >> j) & 1u ? 2u : 1u; }, parts);
        i += length;
    }
}

}  // namespace

spelt spell(hkhost::codeset_family family, const spelling& spell, const refused_codes* refused,
            const unsigned char* in, std::size_t n, bool at_end, unsigned char* out,
            std::size_t room, std::uint64_t stream_at, invalid_parts& parts) {
    constexpr std::size_t word = 8;
    static_assert(utf8_bytes::MAX_LENGTH <= word);
    const bool utf8 = family == hkhost::codeset_family::utf8;
    std::size_t i = 0, o = 0;
    if (utf8)
        spell_utf8_blocks(spell, in, n, out, room, stream_at, parts, i, o);
    else
        spell_big5_blocks(spell, refused, in, n, out, room, stream_at, parts, i, o);
    while (i < n) {
        // ASCII eight bytes at a time.
        while (n - i >= word && room - o >= word) {
            std::uint64_t bytes;
            std::memcpy(&bytes, in + i, word);
            if (bytes & 0x8080808080808080u) break;
            std::memcpy(out + o, &bytes, word);
            i += word;
            o += word;
        }
        if (i == n) break;
        const shape s = utf8 ? utf8_shape(in + i, n - i) : big5_shape(in + i, n - i, refused);
        if (s.what == shape::unfinished && !at_end) break;
        // Whole words are copied where there are bytes and room for them,
        // and the next bytes written overwrite what lies past the end.
        const bool whole_words = n - i >= word;
        if (s.what != shape::invalid) {
            if (room - o < std::max(s.length, whole_words ? word : 0)) break;
            if (whole_words)
                std::memcpy(out + o, in + i, word);
            else
                std::memcpy(out + o, in + i, s.length);
            i += s.length;
            o += s.length;
            continue;
        }
        const std::size_t spelt_length = spell.length(s.length);
        if (room - o < spelt_length + spelling::word_room) break;
        invalid_part& part = parts.add();
        part.at = stream_at + o;
        part.length = static_cast<std::uint8_t>(s.length);
        part.stand_in = static_cast<std::uint8_t>(spelt_length);
        if (whole_words)
            std::memcpy(part.bytes.data(), in + i, part.bytes.size());
        else
            std::memcpy(part.bytes.data(), in + i, s.length);
        for (std::size_t k = 0; k < s.length; ++k) o += spell.write(in[i + k], k == 0, out + o);
        i += s.length;
    }
    return {i, o};
}

}  // namespace hkcli
