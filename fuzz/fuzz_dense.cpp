// Dense wide-character target: __mbtowc_dense_big5hk and
// __wctomb_dense_big5hk against the code's definition (single bytes keep
// their value, double-byte codes are numbered 0x100 + lead index * 157 +
// trail index), both ways round, with their errno and storing rules.
//
// Input layout:
//   byte 0     bit 0: measure only (null value address)
//   bytes 1-4  a wide-character value (little-endian) for __wctomb_dense_big5hk
//   the rest   up to 4 bytes for __mbtowc_dense_big5hk, given with exactly
//              that count in a block of exactly that size
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "encodings/BIG5-HKSCS2008_dense.h"

namespace {

using hkfuzz::exact_block;
using hkfuzz::hex;

// Put in errno before a call, so that an errno left alone can be told from one set to EILSEQ.
constexpr int ERRNO_SENTINEL = 12345;
// Lies above 0x4E45, the highest dense value, so no stored character can be mistaken for it.
constexpr wchar_t VALUE_SENTINEL = 0x5A5A5A5A;

// Joins the two trail ranges into one index: 0x40-0x7E give 0-62 and 0xA1-0xFE give 63-156, hence
// 157 codes per lead byte. Other bytes give -1.
int trail_index(unsigned char b) {
    if (b >= 0x40 && b <= 0x7E) return b - 0x40;
    if (b >= 0xA1 && b <= 0xFE) return 63 + (b - 0xA1);
    return -1;
}

// A result of -1 with eilseq false stands for input that ends too early: errno must then stay
// untouched.
struct mb_expectation {
    int result;
    wchar_t value;  // when result is 0, 1 or 2
    bool eilseq;
};

// The lead byte is judged before the length, so a lone 0x80 is illegal while a lone 0x81 is merely
// incomplete. The last code, FE FE, gives 0x100 + 125 * 157 + 156 = 0x4E45.
mb_expectation expected_mbtowc(const unsigned char* b, size_t n) {
    if (n == 0) return {-1, 0, false};
    if (b[0] <= 0x7F) return {b[0] != 0 ? 1 : 0, static_cast<wchar_t>(b[0]), false};
    if (b[0] == 0x80 || b[0] == 0xFF) return {-1, 0, true};
    if (n < 2) return {-1, 0, false};
    const int t = trail_index(b[1]);
    if (t < 0) return {-1, 0, true};
    return {2, static_cast<wchar_t>(0x100 + (b[0] - 0x81) * 157 + t), false};
}

void check_mbtowc(const std::string& bytes, bool measure_only) {
    exact_block in(bytes);
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const mb_expectation want = expected_mbtowc(b, bytes.size());
    wchar_t value = VALUE_SENTINEL;
    errno = ERRNO_SENTINEL;
    const int r =
        __mbtowc_dense_big5hk(nullptr, measure_only ? nullptr : &value, in.data(), bytes.size());
    // Copied at once, before building the message can change errno.
    const int err = errno;
    const std::string what = "mbtowc [" + hex(bytes) + "] result " + std::to_string(r) +
                             " value " + std::to_string(value) + " errno " + std::to_string(err);
    FUZZ_CHECK(r == want.result, what);
    FUZZ_CHECK(err == (want.eilseq ? EILSEQ : ERRNO_SENTINEL), what);
    if (r < 0 || measure_only) {
        FUZZ_CHECK(value == VALUE_SENTINEL, what + ": stored");
        return;
    }
    FUZZ_CHECK(value == want.value, what);

    // Back again: the same bytes.
    exact_block back(2);
    const int w = __wctomb_dense_big5hk(nullptr, back.data(), value);
    // NUL gives result 0 but still takes one byte, which the way back must write.
    const size_t len = r == 0 ? 1 : static_cast<size_t>(r);
    FUZZ_CHECK(w == static_cast<int>(len) && std::memcmp(back.data(), bytes.data(), len) == 0,
               what + ": round trip gave " + std::to_string(w));
}

void check_wctomb(wchar_t wc) {
    exact_block out(2);
    // A known fill shows which bytes the call left unwritten.
    std::memset(out.data(), 0x5A, 2);
    errno = ERRNO_SENTINEL;
    const int r = __wctomb_dense_big5hk(nullptr, out.data(), wc);
    const std::string what = "wctomb " + std::to_string(static_cast<long long>(wc)) + " result " +
                             std::to_string(r) + " bytes [" + hex(std::string(out.data(), 2)) + "]";
    // Holds for rejected values too: unlike an illegal sequence in the other direction, they must
    // not set errno.
    FUZZ_CHECK(errno == ERRNO_SENTINEL, what + ": errno changed");
    if (wc >= 0 && wc <= 0x7F) {
        FUZZ_CHECK(r == 1 && static_cast<unsigned char>(out.data()[0]) == wc, what);
        FUZZ_CHECK(out.data()[1] == 0x5A, what + ": second byte written");
    } else if (wc >= 0x100 && wc <= 0x4E45) {
        // Undoes the numbering: 0x13F gives i = 63 and t = 63, so lead 0x81 and trail 0xA1, the
        // first of the upper trail range.
        const int i = wc - 0x100;
        const int t = i % 157;
        const unsigned char lead = static_cast<unsigned char>(0x81 + i / 157);
        const unsigned char trail = static_cast<unsigned char>(t < 63 ? 0x40 + t : 0xA1 + t - 63);
        FUZZ_CHECK(r == 2 && static_cast<unsigned char>(out.data()[0]) == lead &&
                       static_cast<unsigned char>(out.data()[1]) == trail,
                   what);
        wchar_t value = VALUE_SENTINEL;
        FUZZ_CHECK(__mbtowc_dense_big5hk(nullptr, &value, out.data(), 2) == 2 && value == wc,
                   what + ": round trip");
    } else {
        // Values in the gap 0x80-0xFF, above 0x4E45 or negative have no code: the call must fail
        // without touching either byte.
        FUZZ_CHECK(r == -1 && out.data()[0] == 0x5A && out.data()[1] == 0x5A, what);
    }
    // With no output address the result is 0 for every value, even one just rejected.
    FUZZ_CHECK(__wctomb_dense_big5hk(nullptr, nullptr, wc) == 0, what + ": null output");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly five bytes is enough: the multibyte part is then empty, which tests a count of 0.
    if (size < 5) return 0;
    const bool measure_only = data[0] & 1;
    uint32_t raw;
    // Copied because data + 1 need not be aligned for a 32-bit read.
    std::memcpy(&raw, data + 1, 4);
    check_wctomb(static_cast<wchar_t>(raw));
    const std::string bytes(reinterpret_cast<const char*>(data) + 5, std::min<size_t>(size - 5, 4));
    check_mbtowc(bytes, measure_only);
    FUZZ_CHECK(__mbtowc_dense_big5hk(nullptr, nullptr, nullptr, bytes.size()) == 0, "null bytes");
    return 0;
}
