// The byte rules of UTF-8, for every part of the system that looks at
// UTF-8 bytes: the encoding, the host, the command, the Python package, the
// benchmarks. Plain constexpr functions of a byte; nothing here depends on
// the engine.
//
// Two forms share the rules: the 31-bit form that the modules read and
// write (one to six bytes, values up to 0x7FFFFFFF), and Unicode's (one to
// four bytes, up to U+10FFFF, no surrogates), a subset of it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace utf8_bytes {

inline constexpr std::size_t MAX_LENGTH = 6;          // the 31-bit form
inline constexpr std::size_t MAX_UNICODE_LENGTH = 4;  // Unicode's

// Length of the 31-bit sequence that a byte begins (1 to 6), or 0 for a
// byte that begins none: a continuation byte, C0 and C1 (they begin only
// overlong forms) and FE, FF.
constexpr std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xC2) return 0;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF8) return 4;
    if (lead < 0xFC) return 5;
    if (lead < 0xFE) return 6;
    return 0;
}

// The length of a character of text known to be well-formed Unicode UTF-8,
// from its first byte: never 0, so that a reader that trusts the text
// still moves on whatever the bytes are.
constexpr std::size_t well_formed_length(unsigned char lead) {
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Bits of the lead byte that carry value, by sequence length.
inline constexpr uint8_t LEAD_VALUE_MASK[MAX_LENGTH + 1] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
// The bits a lead byte of each length has set above its value bits.
inline constexpr uint8_t LEAD_BITS[MAX_LENGTH + 1] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
// Smallest value that needs a sequence of each length: anything below it
// is an overlong form.
inline constexpr uint32_t SHORTEST[MAX_LENGTH + 1] = {0,        0,         0x80,     0x800,
                                                      0x10000, 0x200000, 0x4000000};

// The lowest second byte after a lead byte of three bytes or more with
// which the sequence is no overlong form: after a lead whose value bits are
// all 0 (E0, F0, F8, FC), the second byte must carry the top bits of
// SHORTEST; after any other, every continuation byte will do. (C0 and C1
// begin only overlong forms.)
constexpr unsigned char lowest_second_byte(unsigned char lead) {
    const std::size_t len = sequence_length(lead);
    if (len < 3 || lead != LEAD_BITS[len]) return 0x80;
    return static_cast<unsigned char>(0x80 | (SHORTEST[len] >> (6 * (len - 2))));
}
static_assert(lowest_second_byte(0xE0) == 0xA0 && lowest_second_byte(0xF0) == 0x90 &&
              lowest_second_byte(0xF8) == 0x88 && lowest_second_byte(0xFC) == 0x84 &&
              lowest_second_byte(0xE1) == 0x80);

// Length of the shortest form of a value below 0x80000000.
constexpr std::size_t form_length(uint32_t value) {
    std::size_t len = 1;
    while (len < MAX_LENGTH && value >= SHORTEST[len + 1]) ++len;
    return len;
}

// Unicode's rules: the length a lead byte begins (1 to 4, 0 for none), and
// the range its second byte must lie in, narrower than 80-BF after E0 and
// F0 (overlong forms), ED (surrogates) and F4 (above U+10FFFF).
constexpr std::size_t unicode_sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xC2 || lead > 0xF4) return 0;
    return sequence_length(lead);
}
struct byte_range {
    unsigned char low;
    unsigned char high;
};
constexpr byte_range unicode_second_byte(unsigned char lead) {
    switch (lead) {
        case 0xE0: return {0xA0, 0xBF};
        case 0xED: return {0x80, 0x9F};
        case 0xF0: return {0x90, 0xBF};
        case 0xF4: return {0x80, 0x8F};
        default: return {0x80, 0xBF};
    }
}

}  // namespace utf8_bytes
