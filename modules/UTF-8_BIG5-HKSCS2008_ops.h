// The pair's policies: operation policies of the conversion loop
// (generic_iconv/conversion_loop.h) for the module's own pairs of
// descriptors, utf8_desc and big5hk2008_desc in either direction: the encodings' operations called directly, so that
// the compiler inlines them into the loop and its plain runs. They must do
// exactly what the descriptors' members do.
#pragma once

#include <algorithm>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UTF-8.h"
#include "modules/unicode_comp_hk.h"
#include "simd/big5.h"

namespace hkconv {

// ucs4_to_big5hk2008_inc over n values (at most BATCH_VALUES) from 0x80 up
// to the private codes: stores the code of each value, 0 for one without a
// code, and returns how many of the leading values have one. The table
// searches run side by side, in the way of the vector operations in use.
#if HKCONV_FAST_LOOKUP
inline constexpr size_t BATCH_VALUES = 1;
#else
inline constexpr size_t BATCH_VALUES = SEARCH_WINDOW_MAX;
#endif
inline size_t ucs4_to_big5hk2008_incs(uint32_t* incs, const uint32_t* ucs4, size_t n) {
#if HKCONV_FAST_LOOKUP
    size_t mapped = n;
    for (size_t i = 0; i < n; ++i) {
        incs[i] = fast_ucs4_to_big5(ucs4[i]);
        if (incs[i] == 0 && mapped == n) mapped = i;
    }
    return mapped;
#else
    // One value alone, as a run a character at a time asks: the plain
    // search's probes are loads that wait on no gather.
    if (n == 1) {
        const size_t found = find_values_inline<1>(incs, ucs4, 1, unicode_big5hk2008_tab,
                                                   UNICODE_BIG5HK2008_ROWS, 0);
        incs[0] &= 0xFFFFu;
        return found;
    }
    return big5_paths.active().ucs4_to_big5_codes(incs, ucs4, n);
#endif
}

// Neither descriptor has hooks.
struct without_hooks {
    static void mark_source(generic_iconv_state*) {}
    static void rewind_source(generic_iconv_state*) {}
    static void mark_target(generic_iconv_state*) {}
    static void rewind_target(generic_iconv_state*) {}
};

// The steps of a conversion into BIG5-HKSCS from a Unicode form whose
// internal code is the UCS-4 value (UTF-8, UCS-4): all but the read.
struct unicode_to_big5hk2008_steps : without_hooks {
    static int inc_to_ucs4(generic_iconv_state*, uint32_t* ucs4, unsigned* len, uint32_t inc) {
        return dummy_inc_to_ucs4(ucs4, len, inc);
    }
    static int ucs4_to_inc(generic_iconv_state*, uint32_t* inc, const uint32_t* ucs4,
                           unsigned len) {
        return ucs4_to_big5hk2008_inc(inc, ucs4, len);
    }
    static int output(generic_iconv_state* st, uint32_t v, unsigned char* out, size_t left) {
        return output_big5hk2008_char(st, v, out, left);
    }
};

// The steps of a conversion from BIG5-HKSCS into such a form: the read and
// the way to UCS-4.
struct big5hk2008_to_unicode_steps : without_hooks {
    static size_t read(generic_iconv_state* st, const unsigned char* in, size_t left,
                       uint32_t* inc) {
        return read_big5hk2008_char(st, in, left, inc);
    }
    static int inc_to_ucs4(generic_iconv_state*, uint32_t* ucs4, unsigned* len, uint32_t inc) {
        return big5hk2008_inc_to_ucs4(ucs4, len, inc);
    }
    static int ucs4_to_inc(generic_iconv_state*, uint32_t* inc, const uint32_t* ucs4,
                           unsigned len) {
        return dummy_ucs4_to_inc(inc, ucs4, len);
    }
};

// UTF-8 to BIG5-HKSCS. Both encodings write ASCII as itself, which lets the
// loop convert runs of plain characters at once.
struct utf8_to_big5hk2008_ops : unicode_to_big5hk2008_steps {
    static constexpr bool plain_runs = true;
    // Null unless the state composes with the module's own table as installed.
    static const sequence_starts* installed_starts(const generic_iconv_state* st) {
        const bool installed = st->comp_tab == unicode_comp_hk_tab &&
                               st->comp_tab_len == UNICODE_COMP_HK_ROWS && st->comp_decompose == 0;
        return installed ? &unicode_comp_hk_starts : nullptr;
    }
    static size_t read(generic_iconv_state* st, const unsigned char* in, size_t left,
                       uint32_t* inc) {
        return read_utf8_char(st, in, left, inc);
    }
    // Characters mapped together by map_plain: at most, and best for the
    // vector operations in use; at most how many bytes a mapped character
    // outside ASCII writes per byte it reads.
    static constexpr size_t plain_window = BATCH_VALUES;
    static size_t window_limit() {
        return std::min(plain_window, big5_paths.active().search_window);
    }
    static constexpr size_t plain_growth = 1;
    // Blocks of characters converted at once by the vector operations in
    // use, where they have such a step (AVX-512, in both builds).
    static plain_block_fn plain_blocks() { return big5_paths.active().convert_plain_blocks; }
    // Target codes of the characters, 0 for one without a code, UTF-8 codes
    // being UCS-4 values: how many of the n leading ones have a code.
    static size_t map_plain(uint32_t* codes, const uint32_t* values, size_t n) {
        return ucs4_to_big5hk2008_incs(codes, values, n);
    }
    // Writes a code that map_plain gave, as output_char would, with the
    // room known to be there: every such code is a double-byte Big5 code.
    static size_t write_plain(generic_iconv_state*, uint32_t code, unsigned char* out) {
        out[0] = static_cast<unsigned char>(code >> 8);
        out[1] = static_cast<unsigned char>(code);
        return 2;
    }
};

// BIG5-HKSCS to UTF-8. Its plain runs come straight from the direct table;
// they stop at the four composed characters, whose sequences the plain runs
// write between them.
struct big5hk2008_to_utf8_ops : big5hk2008_to_unicode_steps {
    static constexpr bool plain_runs = true;
    static int output(generic_iconv_state* st, uint32_t v, unsigned char* out, size_t left) {
        return output_utf8_char(st, v, out, left);
    }
    // The run, with the composed characters' sequences once it stops at one:
    // text without them never pays for finding them.
    static void convert_run(generic_iconv_state* st, const unsigned char** in, size_t* left,
                            unsigned char** out, size_t* room) {
        big5_run_rules rules{st->via_iconvstr != 0};
        const big5_ops& ops = big5_paths.active();
        ops.convert_big5_utf8_run(in, left, out, room, rules);
        if (*left >= 2 && *room > 0 && at_composed(*in) && with_sequences(st, rules))
            ops.convert_big5_utf8_run(in, left, out, room, rules);
    }
    static void convert_short_run(generic_iconv_state* st, const unsigned char** in,
                                  size_t* left, unsigned char** out, size_t* room) {
        big5_run_rules rules{st->via_iconvstr != 0};
        with_sequences(st, rules);
        portable_big5_ops.convert_big5_utf8_run(in, left, out, room, rules);
    }

private:
    static bool at_composed(const unsigned char* p) {
        return is_composed_entry(big5_utf8_entry(p[0] * 256u + p[1], big5hk2008_utf8_tab_entries));
    }
    // The composed characters' sequences that the composition table
    // writes for their private codes, as UTF-8 of at most four bytes; false
    // when there are none.
    static bool with_sequences(generic_iconv_state* st, big5_run_rules& rules) {
        if (st->comp_tab == nullptr || st->comp_decompose != 1) return false;
        for (const code_pair& row : hkscs2008_pinc_tab) {
            for (unsigned i = 0; i < st->comp_tab_len; ++i) {
                const comp_entry& e = st->comp_tab[i];
                if (e.pinc != row.value) continue;
                unsigned char utf8[4 * 4];
                size_t length = 0;
                bool written = true;
                for (unsigned k = 0; k < e.len && written; ++k) {
                    const int n = output_utf8_char(st, e.ucs4[k], utf8 + length, sizeof utf8 - length);
                    written = n > 0;
                    if (written) length += static_cast<size_t>(n);
                }
                st->_errno = 0;
                if (!written || length > 4 || rules.composed_count == COMPOSED_MAX) break;
                uint32_t sequence = 0;
                for (size_t b = length; b > 0; --b) sequence = (sequence << 8) | utf8[b - 1];
                rules.composed[rules.composed_count] =
                    big5_utf8_entry(row.key, big5hk2008_utf8_tab_entries);
                rules.sequences[rules.composed_count++] = sequence;
                break;
            }
        }
        return rules.composed_count > 0;
    }
};

}  // namespace hkconv
