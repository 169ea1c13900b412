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
// contract as convert_plain_run; or, for a source whose ASCII is not bytes,
// convert_values_run(st, in, inbytesleft, out, outbytesleft, starts), which
// has that contract whole, the sequence starts included.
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
// before it.
class unmapped_in_runs {
public:
    explicit unmapped_in_runs(const generic_iconv_state* st) {
        if (st->via_iconvstr) return;
        if (st->flags & GEN_NON_ID_DISCARD) {
            fate_.taken = true;
            fate_.dropped = true;
            return;
        }
        if (st->flags & (GEN_NON_ID_REPLACE_HEX | GEN_NON_ID_TRANSLIT | GEN_NON_ID_STOP)) return;
        const encoding_desc* to = st->to_enc;
        if (to->non_id_chars_len != 4 || to->non_id_chars[0] >= 0x80) return;
        fate_.taken = true;
        fate_.replacement = static_cast<unsigned char>(to->non_id_chars[0]);
    }
    bool taken() const { return fate_.taken; }
    const unmapped_fate& fate() const { return fate_; }
    // Takes a character of n bytes, the room known to be there: the bytes
    // written in its place.
    size_t put(generic_iconv_state* st, size_t n, unsigned char* out) const {
        st->num_non_identical += static_cast<unsigned>(n);
        if (fate_.dropped) return 0;
        *out = fate_.replacement;
        return 1;
    }

private:
    unmapped_fate fate_;
};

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
    bool stop = false;
    while (!stop && left > 0 && room > 0) {
        uint32_t values[WINDOW];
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
            if (st->_errno != 0 || starts.may_begin(values[batch])) {
                stop = true;
                break;
            }
            offsets[batch] = ahead;
            ahead += n;
            ends[batch++] = ahead;
        }
        uint32_t codes[WINDOW];
        const size_t leading = Ops::map_plain(codes, values, batch);
        // A mapped character writes at most plain_growth bytes per byte it
        // reads, and one without a code that the run takes fewer, so when
        // the room covers that nothing needs checking on the way. Where it
        // does not, the run ends before the first character without a code.
        const bool through = unmapped.taken() && room / Ops::plain_growth >= ahead;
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
                                     : unmapped.put(st, ends[i] - offsets[i], out);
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

// A character at a time, after the policy's blocks where it has them (`with_blocks`): without, the loop is the plain scalar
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
    while (left > 0 && room > 0) {
        // Blocks as far as they go, then the character that stopped them.
        if constexpr (with_blocks) {
            const plain_block_limits limits{starts.lo, starts.hi, string_mode, unmapped.fate()};
            const plain_block_done done = blocks(in, left, out, room, limits);
            st->num_non_identical += static_cast<unsigned>(done.non_identical);
            in += done.consumed;
            left -= done.consumed;
            out += done.written;
            room -= done.written;
            if (left == 0 || room == 0) break;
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
        if (st->_errno != 0 || starts.may_begin(value)) break;
        if (Ops::map_plain(&code, &value, 1) == 0 && !unmapped.taken()) break;
        if (room < n * Ops::plain_growth) break;
        const size_t written =
            code != 0 ? Ops::write_plain(st, code, out) : unmapped.put(st, n, out);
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
        if (starts.none()) Ops::convert_run(st, in_pos, inbytesleft, out_pos, outbytesleft);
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
