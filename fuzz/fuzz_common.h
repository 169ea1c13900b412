// Pieces shared by the fuzz targets: a failure report that stops the run
// and a look at what an open conversion still holds. The calls themselves
// are cut and made by the tests' plan runner (tests/helpers/split_convert.h)
// and its exact heap blocks (tests/helpers/bytes.h).
//
// Each stream and string target is built once per module, linked with that
// module's unit and the engine; the targets themselves know the module only
// through its entry points and the conversion state.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "generic_iconv/generic_iconv.h"
#include "tests/helpers/bytes.h"

namespace hkfuzz {

// Prints what went wrong with the input in hex and aborts, so that libFuzzer
// records the input as a crash.
[[noreturn]] void fail(const char* what, const char* file, int line, const std::string& detail);

#define FUZZ_CHECK(cond, detail)                                        \
    do {                                                                \
        if (!(cond)) ::hkfuzz::fail(#cond, __FILE__, __LINE__, detail); \
    } while (0)

using hktest::hex;

using hktest::exact_block;

constexpr size_t failed = static_cast<size_t>(-1);

inline generic_iconv_state* state_of(void* handle) {
    return static_cast<generic_iconv_state*>(handle);
}

// Characters the engine holds between calls: a composition attempt or a
// partly matched escape.
inline unsigned held_characters(void* handle) {
    const generic_iconv_state* st = state_of(handle);
    return st->comp_buf_len + st->hex_buf_len;
}

using hktest::ample_room;

// Keeps the stand-in transliteration library loaded for the whole run, so
// that every conversion opened finds it already in memory.
inline void hold_transliteration_library() {
    static void* const held = dlopen(hkconv::translit_library_path, RTLD_LAZY);
    if (held == nullptr) {
        std::fprintf(stderr, "the transliteration library %s cannot be loaded: %s\n",
                     hkconv::translit_library_path, dlerror());
        std::exit(2);
    }
}

}  // namespace hkfuzz
