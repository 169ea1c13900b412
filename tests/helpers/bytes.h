// Byte helpers shared by the tests and the fuzz targets: bytes shown in
// hex, the output room that takes any input in one call, and heap blocks of
// exactly the size a call is given (so that the address sanitizer reports
// any access outside them). Nothing here depends on the engine or on
// GoogleTest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace hktest {

// The bytes as two hex digits each, separated by spaces.
std::string hex(std::string_view bytes);

// Output room that takes any input of n bytes in one call: the widest
// output is six bytes per input byte (hex escapes) or a transliteration of
// up to 11 two-byte characters for a character of at least two bytes.
inline std::size_t ample_room(std::size_t n) { return n * 24 + 64; }

// A heap block of exactly n bytes (none for n = 0).
class exact_block {
public:
    explicit exact_block(std::size_t n) : bytes_(new char[n]), size_(n) {}
    explicit exact_block(std::string_view from) : exact_block(from.size()) {
        if (!from.empty()) std::memcpy(bytes_.get(), from.data(), from.size());
    }
    char* data() { return bytes_.get(); }
    const char* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    // Whether p points into the block or just past its end.
    bool holds(const char* p) const {
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        const auto begin = reinterpret_cast<std::uintptr_t>(bytes_.get());
        return at >= begin && at <= begin + size_;
    }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_;
};

}  // namespace hktest
