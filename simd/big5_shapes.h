// The command's vector job: the shapes of Big5 bytes, 64 at a time, for
// taking the invalid parts out of what it reads. One table of operations
// per instruction set; the portable one (scalar_big5_shapes.cpp) is the
// reference every other must agree with bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simd/dispatch.h"

namespace hksimd {

// Bytes a block covers: bit j of each mask stands for byte j.
inline constexpr std::size_t SHAPE_BLOCK = 64;

// The 64 bytes at p read from p[0], which begins a character or a part.
struct big5_block_shapes {
    // A double-byte code begins at j: a lead byte and a trail byte, the
    // trail at j + 1, which is p[64] for bit 63.
    std::uint64_t codes = 0;
    // A byte of 0x80 or above stands alone at j: not a lead byte, or a lead
    // byte without its trail byte. The byte after it begins afresh.
    std::uint64_t lone_bytes = 0;
};

struct big5_shape_ops {
    isa path;
    // The shapes of p[0..63]; p[64] is read too.
    big5_block_shapes (*shapes)(const unsigned char* p);
    // Writes the bytes src[j] whose bit is set in keep, in order, to dst
    // and returns how many; nothing else is written. dst may lie below src
    // and overlap it.
    std::size_t (*keep)(unsigned char* dst, const unsigned char* src, std::uint64_t keep);
    // The characters of the n bytes at p as the byte rules read them from
    // p[0]: a lead byte with its trail byte is one, every other byte one.
    std::size_t (*count_characters)(const unsigned char* p, std::size_t n);
};

// The job's dispatcher: active() is the table in use.
extern constinit dispatcher<big5_shape_ops> big5_shape_paths;

extern const big5_shape_ops portable_big5_shape_ops;
// The portable count, which the vector ones finish their last bytes with.
std::size_t count_characters_portable(const unsigned char* p, std::size_t n);
#if defined(__x86_64__)
extern const big5_shape_ops avx512_big5_shape_ops;
#endif

}  // namespace hksimd
