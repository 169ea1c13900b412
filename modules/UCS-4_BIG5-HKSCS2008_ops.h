// Operation policies of the conversion loop (generic_iconv/conversion_loop.h)
// for UCS-4 and BIG5-HKSCS in either direction, the pairs of the module for
// glibc's iconv: the encodings' operations called directly, so that the
// compiler inlines them. They must do exactly what the descriptors' members
// do.
#pragma once

#include <algorithm>
#include <cstring>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UCS-4.h"
#include "encodings/UTF-8.h"
#include "modules/UTF-8_BIG5-HKSCS2008_ops.h"
#include "generic_iconv/generic_iconv.h"

namespace hkconv {

// UCS-4 to BIG5-HKSCS. Its plain runs are its own: every character is four
// bytes, so the runs of the byte-oriented converters do not apply.
struct ucs4_to_big5hk2008_ops : unicode_to_big5hk2008_steps {
    static constexpr bool plain_runs = true;
    static size_t read(generic_iconv_state* st, const unsigned char* in, size_t left,
                       uint32_t* inc) {
        return read_ucs4_char(st, in, left, inc);
    }

    // Converts the run of values at the input that need nothing but their
    // mapping and fit the output (two bytes at most each), and stops before
    // the first that needs more: a value without a code, one that may begin
    // a sequence, no character, NUL in string mode, a cut-off value. The
    // vector blocks go first where the operations in use have them; after
    // them, values outside ASCII are mapped a window at a time, so that the
    // table searches overlap: one pass writes the ASCII and leaves two bytes
    // for each of the others, filled in once the window is mapped; a
    // window's output ends before its first value without a code.
    static void convert_values_run(generic_iconv_state* st, const unsigned char** in_pos,
                                   size_t* inbytesleft, unsigned char** out_pos,
                                   size_t* outbytesleft, const sequence_starts& starts) {
        convert_values_by_blocks(st, in_pos, inbytesleft, out_pos, outbytesleft, starts);
        if (*inbytesleft < 4 || *outbytesleft == 0) return;
#if HKCONV_FAST_LOOKUP
        // A direct lookup needs no window: each value is looked up as it
        // comes. The sequence starts are copied, since the byte stores could
        // otherwise reach them and have them read again for every value.
        const bool string_mode = st->via_iconvstr != 0;
        const sequence_starts begins = starts;
        const unsigned char* in = *in_pos;
        const unsigned char* const in_end = in + *inbytesleft / 4 * 4;
        unsigned char* out = *out_pos;
        unsigned char* const out_end = out + *outbytesleft;
        // Stretches of as many values as surely fit (two bytes each), so
        // that the loop tests one bound.
        bool stopped = false;
        while (!stopped) {
            const size_t fit = std::min(static_cast<size_t>(in_end - in) / 4,
                                        static_cast<size_t>(out_end - out) / 2);
            if (fit == 0) break;
            const unsigned char* const stretch_end = in + 4 * fit;
            for (; in != stretch_end; in += 4) {
                uint32_t v;
                std::memcpy(&v, in, 4);
                if (v < 0x80) {
                    if (v == 0 && string_mode) {
                        stopped = true;
                        break;
                    }
                    *out++ = static_cast<unsigned char>(v);
                    continue;
                }
                const uint32_t code = begins.may_begin(v) ? 0 : fast_ucs4_to_big5(v);
                if (code == 0) {
                    stopped = true;
                    break;
                }
                out[0] = static_cast<unsigned char>(code >> 8);
                out[1] = static_cast<unsigned char>(code);
                out += 2;
            }
        }
        *inbytesleft -= static_cast<size_t>(in - *in_pos);
        *in_pos = in;
        *out_pos = out;
        *outbytesleft = static_cast<size_t>(out_end - out);
#else
        convert_values_by_window(st, in_pos, inbytesleft, out_pos, outbytesleft, starts);
#endif
    }

  private:
    // Blocks of values converted at once by the vector operations in use,
    // where they have such a step; the character that ends them, and the
    // last values where the room is short, are left to the runs below.
    static void convert_values_by_blocks(generic_iconv_state* st, const unsigned char** in_pos,
                                         size_t* inbytesleft, unsigned char** out_pos,
                                         size_t* outbytesleft, const sequence_starts& starts) {
        const plain_block_fn blocks = big5_paths.active().convert_ucs4_blocks;
        if (blocks == nullptr) return;
        const plain_block_limits limits{starts.lo, starts.hi, st->via_iconvstr != 0, {}};
        const plain_block_done done = blocks(*in_pos, *inbytesleft, *out_pos, *outbytesleft, limits);
        *in_pos += done.consumed;
        *inbytesleft -= done.consumed;
        *out_pos += done.written;
        *outbytesleft -= done.written;
    }

    static void convert_values_by_window(generic_iconv_state* st, const unsigned char** in_pos,
                                         size_t* inbytesleft, unsigned char** out_pos,
                                         size_t* outbytesleft, const sequence_starts& starts) {
        constexpr size_t WINDOW = BATCH_VALUES;
        const size_t limit = std::min(WINDOW, big5_paths.active().search_window);
        const bool string_mode = st->via_iconvstr != 0;
        const sequence_starts begins = starts;  // copied, as above
        const unsigned char* in = *in_pos;
        size_t units = *inbytesleft / 4;
        unsigned char* out = *out_pos;
        unsigned char* const out_end = out + *outbytesleft;
        bool stop = false;
        while (!stop && units > 0 && out_end - out >= 2) {
            // As many values as surely fit, two bytes each; the window ends
            // there, when it is full, or before a value that needs the step.
            const size_t reach = std::min(units, static_cast<size_t>(out_end - out) / 2);
            const unsigned char* const reach_end = in + 4 * reach;
            uint32_t values[WINDOW];
            unsigned char* slots[WINDOW];
            const unsigned char* places[WINDOW];
            size_t batch = 0;
            const unsigned char* p = in;
            unsigned char* o = out;
            for (; p != reach_end; p += 4) {
                uint32_t v;
                std::memcpy(&v, p, 4);
                if (v < 0x80) {
                    if (v == 0 && string_mode) {
                        stop = true;
                        break;
                    }
                    *o++ = static_cast<unsigned char>(v);
                    continue;
                }
                if (batch == limit) break;
                if (v >= UCS4_LIMIT || begins.may_begin(v)) {
                    stop = true;
                    break;
                }
                values[batch] = v;
                places[batch] = p;
                slots[batch++] = o;
                o += 2;
            }
            uint32_t codes[WINDOW];
            const size_t mapped = ucs4_to_big5hk2008_incs(codes, values, batch);
            for (size_t i = 0; i < mapped; ++i) {
                slots[i][0] = static_cast<unsigned char>(codes[i] >> 8);
                slots[i][1] = static_cast<unsigned char>(codes[i]);
            }
            if (mapped < batch) {
                stop = true;
                o = slots[mapped];
                p = places[mapped];
            }
            out = o;
            units -= static_cast<size_t>(p - in) / 4;
            in = p;
        }
        *inbytesleft -= static_cast<size_t>(in - *in_pos);
        *in_pos = in;
        *out_pos = out;
        *outbytesleft = static_cast<size_t>(out_end - out);
    }
};

// BIG5-HKSCS to UCS-4, a character at a time.
struct big5hk2008_to_ucs4_ops : big5hk2008_to_unicode_steps {
    static constexpr bool plain_runs = false;
    static int output(generic_iconv_state* st, uint32_t v, unsigned char* out, size_t left) {
        return output_ucs4_char(st, v, out, left);
    }
};

}  // namespace hkconv
