// Plain runs from BIG5-HKSCS to UTF-8. ASCII is copied sixteen bytes at a
// time where sixteen bytes in a row are ASCII (SSE2 on x86-64, where it is
// always there; a byte loop elsewhere), and each double-byte code is
// checked and converted by one lookup in the direct table. Whatever the
// run leaves, the engine's character step takes.
#include "encodings/BIG5-HKSCS2008_utf8_run.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "encodings/BIG5-HKSCS2008_utf8_tab.h"

namespace hkconv {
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

}  // namespace

void convert_big5hk2008_utf8_run(const unsigned char** in_pos, size_t* inbytesleft,
                                 unsigned char** out_pos, size_t* outbytesleft, bool stop_at_nul) {
    const unsigned char* in = *in_pos;
    const unsigned char* const in_end = in + *inbytesleft;
    unsigned char* out = *out_pos;
    unsigned char* const out_end = out + *outbytesleft;
    // Read once: the output stores may alias anything, the table's size too.
    const size_t entries = big5hk2008_utf8_tab_entries;

    while (in < in_end && out < out_end) {
        if (*in < 0x80) {
            if (in_end - in < static_cast<ptrdiff_t>(ASCII_BLOCK) ||
                out_end - out < static_cast<ptrdiff_t>(ASCII_BLOCK)) {
                if (stop_at_nul && *in == 0) break;
                *out++ = *in++;
                continue;
            }
            const size_t n = ascii_prefix(in, stop_at_nul);
            if (n == 0) break;  // a NUL in string mode
            if (n == ASCII_BLOCK) {
                std::memcpy(out, in, ASCII_BLOCK);
                in += ASCII_BLOCK;
                out += ASCII_BLOCK;
                continue;
            }
            // A short stretch, copied exactly: nothing beyond it is written.
            for (const unsigned char* const stop = in + n; in < stop;) *out++ = *in++;
            continue;
        }
        if (in_end - in < 2) break;  // a lead byte cut off: the character step waits for more
        const uint32_t entry = big5_utf8_entry(in[0] * 256u + in[1], entries);
        if (entry == 0 || is_composed_entry(entry)) break;
        const size_t len = utf8_entry_length(entry);
        if (static_cast<size_t>(out_end - out) < len) break;
        write_utf8_entry(out, entry);
        in += 2;
        out += len;
    }
    *in_pos = in;
    *inbytesleft = static_cast<size_t>(in_end - in);
    *out_pos = out;
    *outbytesleft = static_cast<size_t>(out_end - out);
}

}  // namespace hkconv
