// Counting what UTF-8 text comes out as in Big5 where nothing in it is
// lost: one byte for each ASCII byte, two for each other character,
// counted at its first byte, and none for a mark that joins the letter
// before it into one code. The reading of a conversion beside its input
// (lost_characters.cpp) passes the stretches between the places where
// something may be lost, or a mark not known to join may, this way, a block
// of 64 bytes at a time.
//
// A job of its own, chosen as every vector job is (simd/dispatch.h): one
// table per instruction set, the portable one the reference that every
// other must agree with, forced by name in tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "simd/dispatch.h"

namespace hkcli {

inline constexpr std::size_t COUNTED_BLOCK = 64;

// What the characters that begin in the bytes p[0, size) come out as, each
// counted at its first byte; nothing (nullopt) where a byte may begin a
// combining mark (CC or CD), which may join the character before it.
// Written plainly for the compiler to take many bytes at a time.
template <std::size_t size>
std::optional<std::size_t> counted_output_of(const unsigned char* p) {
    static_assert(2 * size < 256, "the sums are bytes, as the bytes are");
    unsigned char marks = 0, out = 0;
    for (std::size_t k = 0; k < size; ++k) {
        const unsigned char b = p[k];
        marks |= static_cast<unsigned char>((b & 0xFE) == 0xCC);
        out = static_cast<unsigned char>(out + (b < 0x80) + 2 * (b >= 0xC0));
    }
    if (marks != 0) return std::nullopt;
    return out;
}

// Letters and marks of two bytes each that the conversion joins into one
// code, as their four bytes: such a mark comes out as nothing, so it does
// not stop the counting.
struct joined_pairs {
    static constexpr std::size_t most = 4;
    std::array<std::array<unsigned char, 4>, most> bytes{};
    std::size_t count = 0;
    // Whether a known pair begins at p, of which n bytes are there.
    bool begins_at(const unsigned char* p, std::size_t n) const {
        for (std::size_t k = 0; k < count && n >= 4; ++k)
            if (std::memcmp(p, bytes[k].data(), 4) == 0) return true;
        return false;
    }
};

struct counted_span {
    std::size_t read = 0;     // input bytes passed
    std::size_t written = 0;  // what the characters that begin in them come out as
};

struct counted_output_ops {
    hksimd::isa path;
    // Passes the most bytes from in[0] on, of the n there, for which what
    // the characters that begin in them come out as stays within room and
    // no byte of them may begin a combining mark, except the mark of a
    // joined pair that begins in them (which comes out as nothing). The
    // last character passed may go on past them.
    counted_span (*pass)(const unsigned char* in, std::size_t n, std::size_t room,
                         const joined_pairs& pairs);
};

extern constinit hksimd::dispatcher<counted_output_ops> counted_output_dispatch;
inline const counted_output_ops& counted_output() { return counted_output_dispatch.active(); }
// The tables the processor runs, the portable one first; for tests.
std::vector<const counted_output_ops*> available_counted_outputs();

extern const counted_output_ops portable_counted_output;
#if defined(__x86_64__)
extern const counted_output_ops avx512_counted_output;
#endif

}  // namespace hkcli
