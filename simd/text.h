// The transforms between Python's str storage and UTF-8 that surround the
// modules: a str's characters (one, two or four bytes each) to UTF-8 for the
// forward module, and the reverse module's UTF-8 back to a str's characters.
//
// The Python package's vector job. Each instruction set has one table of
// these operations (scalar_text.cpp, avx2_text.cpp, avx512_text.cpp); the
// dispatcher (simd/dispatch.h) chooses the best the processor runs, by the
// same rule as the module's tables, on first use; the portable table, plain
// scalar code, is the reference that every other table must agree with,
// and tests and the benchmark force each table in turn (use_text_path).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "simd/dispatch.h"

namespace hkpy {

// Characters read and bytes written by one conversion to UTF-8.
struct utf8_stretch {
    std::size_t read;
    std::size_t written;
};

// What a str built from UTF-8 needs to know before it is made: its length
// in characters, and the largest character as the storage width takes it
// (0x7F, 0xFF, 0xFFFF or 0x10FFFF), which the largest byte tells: the UTF-8
// is well-formed, so a byte of F0 or more begins a character above U+FFFF,
// one from C4 to EF a character from U+0100 to U+FFFF, and C2 or C3 one from
// U+0080 to U+00FF.
struct utf8_census {
    std::size_t chars = 0;
    std::uint32_t widest = 0x7F;
};

// The storage width's largest character for UTF-8 whose largest byte is b.
std::uint32_t widest_for_byte(unsigned b);

struct text_ops {
    hksimd::isa path;
    // The UTF-8 form of s[0, n), stopping before the first surrogate, which
    // has none. out has room for 4 * n bytes; bytes past `written` within
    // that room may be overwritten.
    utf8_stretch (*ucs1_to_utf8)(const std::uint8_t* s, std::size_t n, unsigned char* out);
    utf8_stretch (*ucs2_to_utf8)(const std::uint16_t* s, std::size_t n, unsigned char* out);
    utf8_stretch (*ucs4_to_utf8)(const std::uint32_t* s, std::size_t n, unsigned char* out);
    // Adds the characters and the largest byte of in to a census.
    void (*count_utf8)(const unsigned char* in, std::size_t n, utf8_census& census);
    // Decodes well-formed UTF-8, whose three-byte forms may stand for
    // surrogates, into exactly as many characters as it has (its census);
    // the characters fit the width of out. Reads nothing past in + n and
    // writes nothing past out + chars, whatever the bytes.
    void (*utf8_to_ucs1)(const unsigned char* in, std::size_t n, std::uint8_t* out,
                         std::size_t chars);
    void (*utf8_to_ucs2)(const unsigned char* in, std::size_t n, std::uint16_t* out,
                         std::size_t chars);
    void (*utf8_to_ucs4)(const unsigned char* in, std::size_t n, std::uint32_t* out,
                         std::size_t chars);
};

// The job's dispatcher (scalar_text.cpp).
extern constinit hksimd::dispatcher<text_ops> text_dispatch;

// The table in use, and its name.
inline const text_ops& text_paths() { return text_dispatch.active(); }
inline const char* text_path_name(const text_ops& ops) { return hksimd::isa_name(ops.path).data(); }
// The tables the processor can run, the portable one first.
std::vector<const text_ops*> available_text_paths();
// Makes the table of that name the one in use; false when it is not
// available. For tests and the benchmark.
inline bool use_text_path(const char* name) { return text_dispatch.force(name); }

// The tables of each instruction set, defined beside their kernels.
extern const text_ops portable_text_ops;
#if defined(__x86_64__)
extern const text_ops avx2_text_ops;
extern const text_ops avx512_text_ops;
#endif

// The portable kernels, which the vector ones finish their tails with.
utf8_stretch ucs1_to_utf8_portable(const std::uint8_t* s, std::size_t n, unsigned char* out);
utf8_stretch ucs2_to_utf8_portable(const std::uint16_t* s, std::size_t n, unsigned char* out);
utf8_stretch ucs4_to_utf8_portable(const std::uint32_t* s, std::size_t n, unsigned char* out);
void count_utf8_portable(const unsigned char* in, std::size_t n, utf8_census& census);
void utf8_to_ucs1_portable(const unsigned char* in, std::size_t n, std::uint8_t* out,
                           std::size_t chars);
void utf8_to_ucs2_portable(const unsigned char* in, std::size_t n, std::uint16_t* out,
                           std::size_t chars);
void utf8_to_ucs4_portable(const unsigned char* in, std::size_t n, std::uint32_t* out,
                           std::size_t chars);

}  // namespace hkpy
