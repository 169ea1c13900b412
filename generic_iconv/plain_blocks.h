// The contract of a converter of plain blocks, which a pair's policy may
// hand the plain runs (plain_runs.h): it converts whole blocks of input at
// once, every character needing nothing but its mapping, and stops before
// the first character that needs more.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hkconv {

// What takes the place of a character without a code where the plain runs
// take it themselves (plain_runs.h): nothing, or one ASCII replacement.
struct unmapped_fate {
    bool taken = false;  // false: runs and blocks end before such a character
    bool dropped = false;
    unsigned char replacement = 0;
};

// A sequence of two values that a block writes as one code of two bytes
// (high byte first), as the character step would.
struct block_sequence {
    uint32_t first;
    uint32_t second;
    uint32_t code;
};

inline constexpr unsigned BLOCK_SEQUENCES_MAX = 4;

// What plain blocks may convert: the composition letters (lo to hi) and,
// in string mode, NUL end a block before them; a character without a code
// too, unless its fate is taken. A block may instead take a letter whose
// next character it holds, when that character is none of the values that
// may follow a letter within a sequence (follow_lo to follow_hi), or when
// the two are one of the sequences given; a block that does not look ahead
// stops at every letter.
struct plain_block_limits {
    uint32_t compose_lo;
    uint32_t compose_hi;
    bool stop_at_nul;
    unmapped_fate unmapped;
    // By default anything may follow: every letter ends a block.
    uint32_t follow_lo = 0;
    uint32_t follow_hi = 0xffffffffu;
    block_sequence sequences[BLOCK_SEQUENCES_MAX] = {};
    unsigned sequence_count = 0;
};

// Bytes read and written by plain blocks, and the bytes of the characters
// without a code among those read.
struct plain_block_done {
    size_t consumed;
    size_t written;
    size_t non_identical;
};

// Converts at in up to the first character that is invalid, without a
// code (unless taken) or stopped by the limits, or to the end of the input
// or the room; writes nothing past what it reports.
using plain_block_fn = plain_block_done (*)(const unsigned char* in, size_t left,
                                            unsigned char* out, size_t room,
                                            const plain_block_limits& limits);

}  // namespace hkconv
