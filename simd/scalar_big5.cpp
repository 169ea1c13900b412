// The portable table of the Big5 job: plain scalar code, the reference that
// every vector table is tested against, and what the vector tables finish
// their tails with.
//
// The search takes six keys side by side so that their loads overlap.
//
// The plain run from BIG5-HKSCS to UTF-8 copies ASCII sixteen bytes at a
// time where sixteen bytes in a row are ASCII (SSE2 on x86-64, where it is
// always there; a byte loop elsewhere), and checks and converts each
// double-byte code by one lookup in the direct table. Whatever the run
// leaves, the engine's character step takes.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/BIG5-HKSCS2008_utf8_tab.h"
#include "generic_iconv/plain_runs.h"
#include "simd/big5.h"

namespace hkconv {

constexpr size_t SIDE_BY_SIDE = PORTABLE_SEARCH_WINDOW;

void find_rows_portable(int* found, const uint32_t* keys, size_t n, const code_pair* table,
                        int rows) {
    for (size_t start = 0; start < n; start += SIDE_BY_SIDE) {
        const size_t count = std::min(SIDE_BY_SIDE, n - start);
        uint32_t padded[SIDE_BY_SIDE];
        for (size_t i = 0; i < SIDE_BY_SIDE; ++i) padded[i] = keys[start + (i < count ? i : 0)];
        int rows_found[SIDE_BY_SIDE];
        find_rows_inline(padded, rows_found, table, rows);
        std::copy_n(rows_found, count, found + start);
    }
}

size_t ucs4_to_big5_codes_portable(uint32_t* codes, const uint32_t* ucs4, size_t n) {
    size_t mapped = n;
    for (size_t start = 0; start < n; start += SIDE_BY_SIDE) {
        const size_t count = std::min(SIDE_BY_SIDE, n - start);
        const size_t found =
            find_values_inline<SIDE_BY_SIDE>(codes + start, ucs4 + start, count,
                                             unicode_big5hk2008_tab, UNICODE_BIG5HK2008_ROWS, 0);
        for (size_t i = start; i < start + count; ++i) codes[i] &= 0xFFFFu;
        if (found < count && mapped == n) mapped = start + found;
    }
    return mapped;
}

namespace {

constexpr size_t ASCII_BLOCK = 16;

// How many of the ASCII_BLOCK bytes at p are ASCII (not NUL, when
// `stop_at_nul`) before the first that is not.
size_t ascii_prefix(const unsigned char* p, bool stop_at_nul) {
#if defined(__SSE2__)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto stops = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if (stop_at_nul)
        stops |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
    return stops == 0 ? ASCII_BLOCK : static_cast<size_t>(std::countr_zero(stops));
#else
    size_t n = 0;
    while (n < ASCII_BLOCK && p[n] < 0x80 && !(stop_at_nul && p[n] == 0)) ++n;
    return n;
#endif
}

// What the run writes for the double-byte code at p, 0 when the code is
// not plain: no row, no trail byte, or a composed character that the rules
// do not give.
inline uint32_t plain_entry(const unsigned char* p, size_t entries, const big5_run_rules& rules) {
    return run_entry(big5_utf8_entry(p[0] * 256u + p[1], entries), rules);
}

}  // namespace

void convert_big5hk2008_utf8_run(const unsigned char** in_pos, size_t* inbytesleft,
                                 unsigned char** out_pos, size_t* outbytesleft,
                                 const big5_run_rules& rules) {
    const bool stop_at_nul = rules.stop_at_nul;
    const unsigned char* in = *in_pos;
    const unsigned char* const in_end = in + *inbytesleft;
    unsigned char* out = *out_pos;
    unsigned char* const out_end = out + *outbytesleft;
    // Read once: the output stores may alias anything, the table's size too.
    const size_t entries = big5hk2008_utf8_tab_entries;

    for (;;) {
        // No character writes more than two bytes per byte it reads, so up
        // to `safe` the input needs no check of room or of its own end: a
        // block of ASCII and the code after a short stretch of it are read
        // whole there.
        const size_t in_left = static_cast<size_t>(in_end - in);
        const size_t room = static_cast<size_t>(out_end - out);
        if (in_left <= ASCII_BLOCK || room < 2 * ASCII_BLOCK) break;
        const unsigned char* const safe =
            in + std::min(in_left - ASCII_BLOCK - 1, room / 2 - ASCII_BLOCK);
        while (in <= safe) {
            if (*in < 0x80) {
                const size_t n = ascii_prefix(in, stop_at_nul);
                if (n == 0) goto done;  // a NUL in string mode
                if (n == ASCII_BLOCK) {
                    std::memcpy(out, in, ASCII_BLOCK);
                    in += ASCII_BLOCK;
                    out += ASCII_BLOCK;
                    continue;
                }
                // A short stretch, copied exactly: nothing beyond it is written.
                copy_bytes(out, in, n);
                in += n;
                out += n;
            }
            uint32_t entry = plain_entry(in, entries, rules);
            if (entry == 0) goto done;
            // A stretch of double-byte codes. Each but the last is stored as
            // four bytes; its spare ones, at most two, are overwritten by the
            // next code's, which writes at least two.
            for (;;) {
                const unsigned char* const next = in + 2;
                const uint32_t following =
                    next <= safe && *next >= 0x80 ? plain_entry(next, entries, rules) : 0;
                if (following == 0) break;
                write_utf8_entry_padded(out, entry);
                out += utf8_entry_length(entry);
                in = next;
                entry = following;
            }
            out += write_utf8_entry(out, entry);
            in += 2;
        }
    }
    // The last bytes of the input or of the room, one character at a time.
    while (in < in_end && out < out_end) {
        if (*in < 0x80) {
            if (stop_at_nul && *in == 0) break;
            *out++ = *in++;
            continue;
        }
        if (in_end - in < 2) break;  // a lead byte cut off: the character step waits for more
        const uint32_t entry = plain_entry(in, entries, rules);
        if (entry == 0) break;
        const size_t len = utf8_entry_length(entry);
        if (static_cast<size_t>(out_end - out) < len) break;
        write_utf8_entry(out, entry);
        in += 2;
        out += len;
    }
done:
    *in_pos = in;
    *inbytesleft = static_cast<size_t>(in_end - in);
    *out_pos = out;
    *outbytesleft = static_cast<size_t>(out_end - out);
}


extern const big5_ops portable_big5_ops = {
    .path = hksimd::isa::portable,
    .search_window = SIDE_BY_SIDE,
    .find_rows = find_rows_portable,
    .ucs4_to_big5_codes = ucs4_to_big5_codes_portable,
    .convert_plain_blocks = nullptr,
    .convert_ucs4_blocks = nullptr,
    .convert_big5_utf8_run = convert_big5hk2008_utf8_run,
};

}  // namespace hkconv
