// Plain runs: the stretches of input whose characters need nothing but their
// mapping (no behaviour bit, composition or escape can touch them, and they
// fit the output), converted at once instead of a character at a time. The
// loop (conversion_loop.h) hands such a stretch to convert_plain_run when
// its policy offers plain runs, and takes the character that ends it.
//
// Besides read and output (conversion_loop.h), such a policy gives:
//   plain_window                   characters outside ASCII mapped together,
//                                  at most
//   window_limit()                 ... and best for the mapping in use
//   plain_blocks()                 a converter of whole blocks
//                                  (plain_blocks.h) to run before each
//                                  character, or null; where there is
//                                  one, no window is taken
//   plain_growth                   most bytes a mapped character outside
//                                  ASCII writes per byte it reads
//   map_plain(codes, values, n)    target codes of the values (ASCII
//                                  excluded), 0 for one without a code:
//                                  how many of the leading ones have one
//   write_plain(st, code, out)     writes a code that map_plain gave, the
//                                  room known to be there
// Both encodings of such a pair write ASCII as itself.
//
// A policy may instead give a converter of its own that reads a direct
// table, convert_run(st, in, inbytesleft, out, outbytesleft), with the same
// contract as convert_plain_run, and beside it convert_short_run, the same
// conversion by code that costs less to start, for short stretches; or, for
// a source whose ASCII is not bytes, convert_values_run(st, in, inbytesleft,
// out, outbytesleft, starts), which has that contract whole, the sequence
// starts included.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/plain_blocks.h"

namespace hkconv {

// Length of the run of ASCII characters at in (not NUL, when `no_nul`), at
// most max bytes: they convert to themselves. Eight bytes are examined at a
// time; the first byte that ends the run is found from the word's bits
// (little-endian: the lowest byte comes first).
inline size_t ascii_run_length(const unsigned char* in, size_t max, bool no_nul) {
    constexpr uint64_t high = 0x8080808080808080ull;
    constexpr uint64_t low = 0x0101010101010101ull;
    size_t k = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; k + 8 <= max; k += 8) {
            uint64_t w;
            std::memcpy(&w, in + k, 8);
            // High bits of the bytes that end the run; a false zero can show
            // only above a real one, so the lowest bit set is exact.
            uint64_t stop = w & high;
            if (no_nul) stop |= (w - low) & ~w & high;
            if (stop != 0) return k + static_cast<size_t>(std::countr_zero(stop)) / 8;
        }
    }
    while (k < max && in[k] < 0x80 && !(no_nul && in[k] == 0)) ++k;
    return k;
}

// Copies n bytes; the short runs between characters outside ASCII take two
// overlapping stores of a fixed size instead of a loop, and never a byte
// past the n.
inline void copy_bytes(unsigned char* out, const unsigned char* in, size_t n) {
    auto copy_ends = [&]<size_t W>() {
        unsigned char head[W];
        unsigned char tail[W];
        std::memcpy(head, in, W);
        std::memcpy(tail, in + n - W, W);
        std::memcpy(out, head, W);
        std::memcpy(out + n - W, tail, W);
    };
    if (n >= 16) {
        std::memcpy(out, in, n);
    } else if (n >= 8) {
        copy_ends.template operator()<8>();
    } else if (n >= 4) {
        copy_ends.template operator()<4>();
    } else if (n >= 2) {
        copy_ends.template operator()<2>();
    } else if (n == 1) {
        out[0] = in[0];
    }
}

// What the plain runs do with a character without a code. Where the
// behaviour word fixes what takes its place (nothing, or the target's one
// ASCII replacement) and nothing else needs the character (no escape, no
// transliteration, not a whole string), the run takes it as the character
// step would, counting its bytes, and goes on; otherwise the run stops
// before it. Where it asks for escapes of the character's bytes, a run that
// goes a character at a time or a window whose escapes all fit writes
// them as the character step would, while blocks stop before it.
class unmapped_in_runs {
public:
    // Bytes an escape of one input byte takes: the prefix and two digits.
    static constexpr size_t ESCAPE_BYTES = sizeof(ICV_NON_ID_ESCAPE_PREFIX) - 1 + 2;

    explicit unmapped_in_runs(const generic_iconv_state* st) {
        if (st->via_iconvstr) return;
        if (st->flags & GEN_NON_ID_DISCARD) {
            fate_.taken = true;
            fate_.dropped = true;
            return;
        }
        if (st->flags & GEN_NON_ID_REPLACE_HEX) {
            escaped_ = true;
            return;
        }
        if (st->flags & (GEN_NON_ID_TRANSLIT | GEN_NON_ID_STOP)) return;
        const encoding_desc* to = st->to_enc;
        if (to->non_id_chars_len != 4 || to->non_id_chars[0] >= 0x80) return;
        fate_.taken = true;
        fate_.replacement = static_cast<unsigned char>(to->non_id_chars[0]);
    }
    // By blocks.
    bool taken() const { return fate_.taken; }
    // By a run that goes a character at a time, or a window with room for
    // room_for(1, growth) bytes per byte it reads.
    bool taken_one_by_one() const { return fate_.taken || escaped_; }
    const unmapped_fate& fate() const { return fate_; }
    // The room that the character of n bytes takes, at most: one that is
    // replaced or dropped writes no more than a mapped one.
    size_t room_for(size_t n, size_t growth) const { return escaped_ ? n * ESCAPE_BYTES : n * growth; }
    // Takes the character of n bytes at in, the room known to be there: the
    // bytes written in its place. Escapes are ASCII, which the plain runs
    // write as itself.
    size_t put(generic_iconv_state* st, const unsigned char* in, size_t n, unsigned char* out) const {
        st->num_non_identical += static_cast<unsigned>(n);
        if (escaped_) {
            for (size_t i = 0; i < n; ++i) {
                unsigned char* escape = out + i * ESCAPE_BYTES;
                std::memcpy(escape, ICV_NON_ID_ESCAPE_PREFIX, ESCAPE_BYTES - 2);
                escape[ESCAPE_BYTES - 2] = static_cast<unsigned char>(GENERIC_HEX_DIGITS[in[i] >> 4]);
                escape[ESCAPE_BYTES - 1] = static_cast<unsigned char>(GENERIC_HEX_DIGITS[in[i] & 0xF]);
            }
            return n * ESCAPE_BYTES;
        }
        if (fate_.dropped) return 0;
        *out = fate_.replacement;
        return 1;
    }

private:
    unmapped_fate fate_;
    bool escaped_ = false;
};

// What a run makes of a character that may begin a sequence: nothing (the
// character step takes it: the input ends, or what follows may still make
// a sequence), the letter alone, or the letter and the character after it,
// a sequence of two whose private code is `value`.
enum class letter_kind { stop, alone, composed };
struct letter_read {
    letter_kind kind = letter_kind::stop;
    size_t consumed = 0;
    uint32_t value = NO_INC;
    uint32_t code = 0;  // of a sequence among the call's (the limits'), its two bytes
};

template <class Ops>
inline letter_read read_letter(generic_iconv_state* st, const unsigned char* in, size_t left,
                               size_t n, uint32_t letter, const sequence_starts& starts,
                               const plain_block_limits& limits) {
    if (n >= left) return {};
    uint32_t next = NO_INC;
    const size_t m = Ops::read(st, in + n, left - n, &next);
    const bool read = st->_errno == 0;
    st->_errno = 0;  // a character that cannot be read is met again by the character step
    if (!read) return {};
    if (!starts.may_follow(next)) return {letter_kind::alone, n, letter};
    for (unsigned i = 0; i < limits.sequence_count; ++i) {
        const block_sequence& q = limits.sequences[i];
        if (q.first == letter && q.second == next)
            return {letter_kind::composed, n + m, NO_INC, q.code};
    }
    const uint32_t pair[2] = {letter, next};
    uint32_t pinc = NO_INC;
    if (compose_match(st->comp_tab, st->comp_tab_len, pair, 2, &pinc) != compose_result::complete)
        return {};
    return {letter_kind::composed, n + m, pinc};
}

// Writes a sequence's private code as the character step does, through
// UCS-4 to one target code: the bytes written, or 0 when that is more than
// a plain mapping (no form, several codes, no room), for the character
// step to take.
template <class Ops>
inline size_t write_composed(generic_iconv_state* st, uint32_t pinc, unsigned char* out,
                             size_t room) {
    uint32_t ucs4[4];
    unsigned ucs4_len = 0;
    uint32_t codes[INC_BUF_VALUES];
    if (Ops::inc_to_ucs4(st, ucs4, &ucs4_len, pinc) <= 0 ||
        Ops::ucs4_to_inc(st, codes, ucs4, ucs4_len) != static_cast<int>(sizeof codes[0]))
        return 0;
    const int written = Ops::output(st, codes[0], out, room);
    st->_errno = 0;
    return written > 0 ? static_cast<size_t>(written) : 0;
}

// The composition table's sequences of two that runs and blocks may write
// themselves, with the two bytes the target writes for each: those that no
// other entry begins as (a longer sequence, or the first value alone) and
// whose code is two bytes.
template <class Ops>
inline void add_block_sequences(generic_iconv_state* st, plain_block_limits& limits) {
    auto shadowed = [&](const comp_entry& e) {
        for (unsigned j = 0; j < st->comp_tab_len; ++j) {
            const comp_entry& f = st->comp_tab[j];
            if (&f != &e && f.ucs4[0] == e.ucs4[0] &&
                (f.len == 1 || (f.len > 2 && f.ucs4[1] == e.ucs4[1])))
                return true;
        }
        return false;
    };
    for (unsigned i = 0; i < st->comp_tab_len && limits.sequence_count < BLOCK_SEQUENCES_MAX;
         ++i) {
        const comp_entry& e = st->comp_tab[i];
        unsigned char bytes[2];
        if (e.len != 2 || shadowed(e) || write_composed<Ops>(st, e.pinc, bytes, 2) != 2) continue;
        limits.sequences[limits.sequence_count++] = {e.ucs4[0], e.ucs4[1],
                                                     bytes[0] * 256u + bytes[1]};
    }
}

// Input from which blocks are given the sequences they may write: for less,
// finding the sequences' codes costs more than blocks would save.
inline constexpr size_t BLOCK_SEQUENCES_FROM = 256;

// Writes the sequence that a letter begins as write_composed does: from
// its code where read_letter found it among the call's sequences.
template <class Ops>
inline size_t write_sequence(generic_iconv_state* st, const letter_read& sequence,
                             unsigned char* out, size_t room) {
    if (sequence.code == 0) return write_composed<Ops>(st, sequence.value, out, room);
    if (room < 2) return 0;
    out[0] = static_cast<unsigned char>(sequence.code >> 8);
    out[1] = static_cast<unsigned char>(sequence.code);
    return 2;
}

// Converts the run of characters at the input that need nothing but their
// mapping: no behaviour bit, composition or escape can touch them, and they
// fit the output. It stops before the first character that needs more,
// which the character step then takes whole.
//
// When each mapping is a table search, the input is taken a window at a
// time: up to Ops::window_limit() characters outside ASCII with the ASCII
// between them, mapped together so that their searches overlap, then
// written in input order. A direct lookup needs no window.
template <class Ops>
inline void convert_plain_run_by_window(generic_iconv_state* st, const unsigned char** in_pos,
                                        size_t* inbytesleft, unsigned char** out_pos,
                                        size_t* outbytesleft, const sequence_starts& starts) {
    constexpr size_t WINDOW = Ops::plain_window;
    const unsigned char* in = *in_pos;
    size_t left = *inbytesleft;
    unsigned char* out = *out_pos;
    size_t room = *outbytesleft;
    const bool string_mode = st->via_iconvstr != 0;
    const size_t limit = Ops::window_limit();
    const unmapped_in_runs unmapped(st);
    plain_block_limits sequences{};
    if (!starts.none() && left >= BLOCK_SEQUENCES_FROM) add_block_sequences<Ops>(st, sequences);
    bool stop = false;
    while (!stop && left > 0 && room > 0) {
        uint32_t values[WINDOW];
        uint32_t sequence_codes[WINDOW];
        size_t offsets[WINDOW];
        size_t ends[WINDOW];
        size_t batch = 0;
        size_t ahead = 0;
        // Nothing beyond the room is looked at: ASCII fills it byte for byte.
        const size_t reach = std::min(left, room);
        while (batch < limit && ahead < reach) {
            if (in[ahead] < 0x80) ahead += ascii_run_length(in + ahead, reach - ahead, string_mode);
            if (ahead == reach) break;
            if (in[ahead] < 0x80) {  // a NUL in string mode
                stop = true;
                break;
            }
            const size_t n = Ops::read(st, in + ahead, left - ahead, &values[batch]);
            if (st->_errno != 0) {
                stop = true;
                break;
            }
            // A letter alone is an ordinary character; with its mark, the
            // sequence's code stands in its place.
            letter_read letter{letter_kind::alone, n, values[batch]};
            if (starts.may_begin(values[batch]))
                letter = read_letter<Ops>(st, in + ahead, left - ahead, n, values[batch], starts,
                                          sequences);
            if (letter.kind == letter_kind::stop ||
                (letter.kind == letter_kind::composed && letter.code == 0)) {
                stop = true;
                break;
            }
            sequence_codes[batch] = letter.code;
            offsets[batch] = ahead;
            ahead += letter.consumed;
            ends[batch++] = ahead;
        }
        uint32_t codes[WINDOW];
        const size_t leading = Ops::map_plain(codes, values, batch);
        for (size_t i = 0; i < batch; ++i)
            if (sequence_codes[i] != 0) codes[i] = sequence_codes[i];
        // A mapped character writes at most plain_growth bytes per byte it
        // reads, and one without a code that the run takes at most as many
        // as its escapes or fewer, so when the room covers the larger of
        // the two nothing needs checking on the way. Where it does not, the
        // run ends before the first character without a code.
        const bool through = unmapped.taken_one_by_one() &&
                             room / unmapped.room_for(1, Ops::plain_growth) >= ahead;
        const size_t mapped = through ? batch : leading;
        if (mapped < batch) stop = true;
        const size_t window = mapped < batch ? offsets[mapped] : ahead;

        // Write the window up to its first character that the run leaves.
        size_t done = 0;
        unsigned char* const window_out = out;
        if (room / Ops::plain_growth >= window) {
            for (size_t i = 0; i < mapped; ++i) {
                copy_bytes(out, in + done, offsets[i] - done);
                out += offsets[i] - done;
                out += codes[i] != 0 ? Ops::write_plain(st, codes[i], out)
                                     : unmapped.put(st, in + offsets[i], ends[i] - offsets[i], out);
                done = ends[i];
            }
            copy_bytes(out, in + done, window - done);
            out += window - done;
            done = window;
        } else {
            for (size_t i = 0; i <= mapped; ++i) {
                const size_t ascii = (i < mapped ? offsets[i] : window) - done;
                const size_t fits = std::min(ascii, room - static_cast<size_t>(out - window_out));
                copy_bytes(out, in + done, fits);
                out += fits;
                done += fits;
                if (fits < ascii || i == mapped) break;
                const int written = Ops::output(st, codes[i], out,
                                                room - static_cast<size_t>(out - window_out));
                if (written <= 0) break;
                out += written;
                done = ends[i];
            }
            stop = true;
        }
        room -= static_cast<size_t>(out - window_out);
        in += done;
        left -= done;
    }
    st->_errno = 0;  // whatever stopped the run is met again by the character step
    *in_pos = in;
    *inbytesleft = left;
    *out_pos = out;
    *outbytesleft = room;
}


// Input bytes that the character loop takes after blocks stopped short
// (or a policy's short run after its own converter did), before blocks are
// tried again; twice as many each time blocks went less far than that,
// up to the most, where blocks stop every few characters.
inline constexpr size_t BLOCKS_RETRIED_AFTER = 64;
inline constexpr size_t BLOCKS_RETRIED_AFTER_MOST = 4096;

// Input bytes from which a stretch is worth a block: starting one costs
// about as much as the character step spends on this many bytes of Chinese
// text, so a short call (a line) or the last bytes of a call go without.
inline constexpr size_t BLOCKS_FROM = 32;

// A character at a time, after the policy's blocks where it has them
// (`with_blocks`): without, the loop is the plain scalar
// one, with no test for blocks in it.
template <class Ops, bool with_blocks>
inline void convert_plain_run_by_character(generic_iconv_state* st,
                                           const unsigned char** in_pos, size_t* inbytesleft,
                                           unsigned char** out_pos, size_t* outbytesleft,
                                           const sequence_starts& starts,
                                           plain_block_fn blocks) {
    const unsigned char* in = *in_pos;
    size_t left = *inbytesleft;
    unsigned char* out = *out_pos;
    size_t room = *outbytesleft;
    const bool string_mode = st->via_iconvstr != 0;
    const unmapped_in_runs unmapped(st);
    // Where blocks are tried again after they stopped short of the end.
    const unsigned char* blocks_from = in;
    size_t retried_after = BLOCKS_RETRIED_AFTER;
    // The fate goes to the limits field by field: copied whole, the
    // compiler reads its first two bytes as one word just after storing
    // them one by one, and the read waits for the stores to reach the cache.
    const unmapped_fate& fate = unmapped.fate();
    plain_block_limits limits{starts.lo, starts.hi, string_mode, {}, starts.follow_lo,
                              starts.follow_hi};
    limits.unmapped.taken = fate.taken;
    limits.unmapped.dropped = fate.dropped;
    limits.unmapped.replacement = fate.replacement;
    // The sequences' codes serve the blocks and, found once, the sequences
    // that this loop meets itself.
    if (!starts.none() && left >= BLOCK_SEQUENCES_FROM) add_block_sequences<Ops>(st, limits);
    while (left > 0 && room > 0) {
        // Blocks as far as they go, then the character that stopped them
        // and, when the character step does not take it, the characters
        // after it for a while: in text where blocks stop every few
        // characters, a block tried at each would cost more than it
        // converts.
        if constexpr (with_blocks) {
            if (in >= blocks_from && left >= BLOCKS_FROM) {
                const plain_block_done done = blocks(in, left, out, room, limits);
                st->num_non_identical += static_cast<unsigned>(done.non_identical);
                in += done.consumed;
                left -= done.consumed;
                out += done.written;
                room -= done.written;
                if (left == 0 || room == 0) break;
                retried_after = done.consumed >= retried_after
                                    ? BLOCKS_RETRIED_AFTER
                                    : std::min(2 * retried_after, BLOCKS_RETRIED_AFTER_MOST);
                blocks_from = in + retried_after;
            }
        }
        if (in[0] < 0x80) {
            const size_t k = ascii_run_length(in, std::min(left, room), string_mode);
            if (k == 0) break;  // a NUL in string mode
            copy_bytes(out, in, k);
            in += k;
            left -= k;
            out += k;
            room -= k;
            continue;
        }
        uint32_t value;
        uint32_t code;
        const size_t n = Ops::read(st, in, left, &value);
        if (st->_errno != 0) break;
        if (starts.may_begin(value)) {
            const letter_read letter = read_letter<Ops>(st, in, left, n, value, starts, limits);
            if (letter.kind == letter_kind::stop) break;
            if (letter.kind == letter_kind::composed) {
                const size_t written = write_sequence<Ops>(st, letter, out, room);
                if (written == 0) break;
                in += letter.consumed;
                left -= letter.consumed;
                out += written;
                room -= written;
                continue;
            }
        }
        if (Ops::map_plain(&code, &value, 1) == 0 && !unmapped.taken_one_by_one()) break;
        if (room < (code != 0 ? n * Ops::plain_growth : unmapped.room_for(n, Ops::plain_growth)))
            break;
        const size_t written =
            code != 0 ? Ops::write_plain(st, code, out) : unmapped.put(st, in, n, out);
        in += n;
        left -= n;
        out += written;
        room -= written;
    }
    st->_errno = 0;  // whatever stopped the run is met again by the character step
    *in_pos = in;
    *inbytesleft = left;
    *out_pos = out;
    *outbytesleft = room;
}

// Where a converter of its own stopped at a character that is a private
// code the composition table writes as its sequence (a composed character
// read from the source): writes the sequence, as the writer of the
// character step does, all or nothing. False when the character is
// anything else, cannot be read whole, or its sequence does not fit.
template <class Ops>
inline bool write_decomposed(generic_iconv_state* st, const unsigned char** in_pos,
                             size_t* inbytesleft, unsigned char** out_pos, size_t* outbytesleft) {
    if (st->comp_tab == nullptr || st->comp_decompose != 1 || *inbytesleft == 0 ||
        *outbytesleft == 0)
        return false;
    uint32_t inc = NO_INC;
    const size_t n = Ops::read(st, *in_pos, *inbytesleft, &inc);
    uint32_t ucs4[4];
    unsigned ucs4_len = 0;
    const bool read = st->_errno == 0 && inc != NO_INC &&
                      Ops::inc_to_ucs4(st, ucs4, &ucs4_len, inc) > 0 && ucs4[0] >= PINC_BASE;
    st->_errno = 0;
    if (!read) return false;
    const comp_entry* entry = nullptr;
    for (unsigned i = 0; i < st->comp_tab_len && entry == nullptr; ++i)
        if (st->comp_tab[i].pinc == ucs4[0]) entry = &st->comp_tab[i];
    if (entry == nullptr) return false;
    unsigned char* out = *out_pos;
    size_t room = *outbytesleft;
    Ops::mark_target(st);
    for (unsigned k = 0; k < entry->len; ++k) {
        const int written = Ops::output(st, entry->ucs4[k], out, room);
        if (written <= 0) {
            st->_errno = 0;
            Ops::rewind_target(st);
            return false;  // nothing of it stays written: the pointers are not moved
        }
        out += written;
        room -= static_cast<size_t>(written);
    }
    *in_pos += n;
    *inbytesleft -= n;
    *out_pos = out;
    *outbytesleft = room;
    return true;
}

// Whether the policy's source reads each ASCII byte as the character of its
// own value, as every source of plain runs does but one that gives
// convert_values_run.
template <class Ops>
inline constexpr bool source_ascii_is_bytes = !requires { Ops::convert_values_run; };

// The converter of a policy: its own, blocks where the vector operations
// in use have them, a window at a time when it maps several characters
// together, else a character at a time. A converter of
// its own reads a direct table, which knows nothing of composition: with
// sequences to compose on reading, the character step takes every character.
template <class Ops>
inline void convert_plain_run(generic_iconv_state* st, const unsigned char** in_pos,
                              size_t* inbytesleft, unsigned char** out_pos, size_t* outbytesleft,
                              const sequence_starts& starts) {
    if constexpr (requires { Ops::convert_values_run; }) {
        Ops::convert_values_run(st, in_pos, inbytesleft, out_pos, outbytesleft, starts);
    } else if constexpr (requires { Ops::convert_run; }) {
        if (!starts.none()) return;
        for (;;) {
            Ops::convert_run(st, in_pos, inbytesleft, out_pos, outbytesleft);
            if (!write_decomposed<Ops>(st, in_pos, inbytesleft, out_pos, outbytesleft)) return;
            // While the characters it stops at come close together, the
            // policy's short run, which costs less to start, takes the
            // stretches between them.
            if constexpr (requires { Ops::convert_short_run; }) {
                for (;;) {
                    size_t stretch = std::min(*inbytesleft, BLOCKS_RETRIED_AFTER);
                    const size_t given = stretch;
                    Ops::convert_short_run(st, in_pos, &stretch, out_pos, outbytesleft);
                    *inbytesleft -= given - stretch;
                    if (stretch == 0 && *inbytesleft > 0 && *outbytesleft > 0) break;
                    if (!write_decomposed<Ops>(st, in_pos, inbytesleft, out_pos, outbytesleft))
                        return;
                }
            }
        }
    } else {
        if (const plain_block_fn blocks = Ops::plain_blocks())
            convert_plain_run_by_character<Ops, true>(st, in_pos, inbytesleft, out_pos,
                                                      outbytesleft, starts, blocks);
        else if constexpr (Ops::plain_window > 1)
            convert_plain_run_by_window<Ops>(st, in_pos, inbytesleft, out_pos, outbytesleft,
                                             starts);
        else
            convert_plain_run_by_character<Ops, false>(st, in_pos, inbytesleft, out_pos,
                                                       outbytesleft, starts, nullptr);
    }
}

}  // namespace hkconv
