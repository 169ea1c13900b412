// The text job's portable transforms between str storage and UTF-8, and
// its candidate tables.
//
// Encoding avoids a branch on the width of each character: text that
// mixes short ASCII runs with CJK would mispredict it at nearly every
// change. Each character's form is built as a whole word and stored whole,
// in the room of four bytes a character that the caller gives.
#include "simd/text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "encodings/UTF-8_bytes.h"

namespace hkpy {

namespace {

bool is_surrogate(std::uint32_t c) { return c - 0xD800u < 0x800u; }

void store_word(unsigned char* out, std::uint32_t word) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &word, 4);
    } else {
        for (int k = 0; k < 4; ++k) out[k] = static_cast<unsigned char>(word >> (8 * k));
    }
}

// The UTF-8 form of c as a word whose bytes, lowest first, are the form's
// bytes in order, and its length. The four-byte form is built for every c
// and cut to length: its last bytes are the shorter forms' continuation
// bytes, and the bits a shorter lead takes are set by one exclusive or.
struct utf8_word {
    std::uint32_t word;
    unsigned length;
};

utf8_word utf8_word_of(std::uint32_t c) {
    const unsigned length = 1u + (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
    constexpr std::array<std::uint32_t, 5> lead_bits{0, 0, 0x40, 0x60, 0x70};
    const std::uint32_t four = 0x80808080u | (c >> 18) | ((c >> 12) & 0x3F) << 8 |
                               ((c >> 6) & 0x3F) << 16 | (c & 0x3F) << 24;
    const std::uint32_t cut = (four >> (8 * (4 - length))) ^ lead_bits[length];
    return {length == 1 ? c : cut, length};
}

template <typename Ch>
utf8_stretch to_utf8(const Ch* s, std::size_t n, unsigned char* out) {
    std::size_t written = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t c = s[i];
        if (is_surrogate(c)) return {i, written};
        const utf8_word w = utf8_word_of(c);
        store_word(out + written, w.word);
        written += w.length;
    }
    return {n, written};
}

// A character of 2 to 4 bytes, read whole.
std::uint32_t multibyte_at(const unsigned char* p, unsigned length) {
    switch (length) {
        case 2: return (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
        case 3: return (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
        default:
            return (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 |
                   (p[3] & 0x3Fu);
    }
}

bool ascii_word(const unsigned char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return (word & 0x8080808080808080u) == 0;
}

// Decoding branches on the width of each character: here the branch is
// what lets the next character's read begin before this one is done.
template <typename Ch>
void from_utf8(const unsigned char* in, std::size_t n, Ch* out, std::size_t chars) {
    std::size_t i = 0;
    std::size_t k = 0;
    while (i < n && k < chars) {
        const unsigned b0 = in[i];
        if (b0 < 0x80) {
            if (i + 8 <= n && k + 8 <= chars && ascii_word(in + i)) {
                for (int j = 0; j < 8; ++j) out[k + j] = static_cast<Ch>(in[i + j]);
                i += 8;
                k += 8;
            } else {
                out[k++] = static_cast<Ch>(b0);
                ++i;
            }
            continue;
        }
        const auto length = static_cast<unsigned>(
            utf8_bytes::well_formed_length(static_cast<unsigned char>(b0)));
        if (i + length > n) break;  // a character cut short
        out[k++] = static_cast<Ch>(multibyte_at(in + i, length));
        i += length;
    }
    // Only input that is not well-formed leaves characters unwritten.
    std::fill(out + k, out + chars, Ch{0});
}

}  // namespace

utf8_stretch ucs1_to_utf8_portable(const std::uint8_t* s, std::size_t n, unsigned char* out) {
    return to_utf8(s, n, out);
}
utf8_stretch ucs2_to_utf8_portable(const std::uint16_t* s, std::size_t n, unsigned char* out) {
    return to_utf8(s, n, out);
}
utf8_stretch ucs4_to_utf8_portable(const std::uint32_t* s, std::size_t n, unsigned char* out) {
    return to_utf8(s, n, out);
}

std::uint32_t widest_for_byte(unsigned b) {
    if (b < 0x80) return 0x7F;
    if (b < 0xC4) return 0xFF;
    if (b < 0xF0) return 0xFFFF;
    return 0x10FFFF;
}

void count_utf8_portable(const unsigned char* in, std::size_t n, utf8_census& census) {
    std::size_t chars = 0;
    unsigned max_byte = 0;
    for (std::size_t i = 0; i < n; ++i) {
        chars += (in[i] & 0xC0) != 0x80;
        max_byte = std::max<unsigned>(max_byte, in[i]);
    }
    census.chars += chars;
    census.widest = std::max(census.widest, widest_for_byte(max_byte));
}

void utf8_to_ucs1_portable(const unsigned char* in, std::size_t n, std::uint8_t* out,
                           std::size_t chars) {
    from_utf8(in, n, out, chars);
}
void utf8_to_ucs2_portable(const unsigned char* in, std::size_t n, std::uint16_t* out,
                           std::size_t chars) {
    from_utf8(in, n, out, chars);
}
void utf8_to_ucs4_portable(const unsigned char* in, std::size_t n, std::uint32_t* out,
                           std::size_t chars) {
    from_utf8(in, n, out, chars);
}

extern const text_ops portable_text_ops = {
    .path = hksimd::isa::portable,
    .ucs1_to_utf8 = ucs1_to_utf8_portable,
    .ucs2_to_utf8 = ucs2_to_utf8_portable,
    .ucs4_to_utf8 = ucs4_to_utf8_portable,
    .count_utf8 = count_utf8_portable,
    .utf8_to_ucs1 = utf8_to_ucs1_portable,
    .utf8_to_ucs2 = utf8_to_ucs2_portable,
    .utf8_to_ucs4 = utf8_to_ucs4_portable,
};

namespace {
constexpr const text_ops* text_candidates[] = {
#if defined(__x86_64__)
    &avx512_text_ops,
    &avx2_text_ops,
#endif
    &portable_text_ops,
};
}  // namespace

constinit hksimd::dispatcher<text_ops> text_dispatch{text_candidates};

std::vector<const text_ops*> available_text_paths() {
    std::vector<const text_ops*> paths;
    for (const text_ops* ops : text_dispatch.candidates())
        if (text_dispatch.table_for(ops->path) != nullptr) paths.insert(paths.begin(), ops);
    return paths;
}

}  // namespace hkpy
