// Both modules together, loaded as the host loads them: every Big5 code read
// and written back, every code point of the repertoire written and read
// back, and the reading compared with glibc's iconv(3) over every code.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "encodings/BIG5-HKSCS2008.h"
#include "generic_iconv/generic_iconv.h"
#include "helpers/split_convert.h"

namespace {

const std::string module_dir = std::string(HKCONV_BINARY_DIR) + "/lib/iconv/";

// One open conversion of a loaded module; each convert() is a whole
// conversion of its own: the input, then a reset with room.
class module_conversion {
public:
    explicit module_conversion(const std::string& file)
        : lib_(dlopen((module_dir + file).c_str(), RTLD_NOW | RTLD_LOCAL)) {
        EXPECT_NE(lib_, nullptr) << dlerror();
        if (lib_ == nullptr) return;
        auto open = reinterpret_cast<decltype(&_icv_open)>(dlsym(lib_, "_icv_open"));
        iconv_ = reinterpret_cast<decltype(&_icv_iconv)>(dlsym(lib_, "_icv_iconv"));
        close_ = reinterpret_cast<decltype(&_icv_close)>(dlsym(lib_, "_icv_close"));
        handle_ = open();
        EXPECT_NE(handle_, reinterpret_cast<void*>(-1));
    }
    ~module_conversion() {
        if (lib_ == nullptr) return;
        close_(handle_);
        dlclose(lib_);
    }
    module_conversion(const module_conversion&) = delete;
    module_conversion& operator=(const module_conversion&) = delete;

    // The output, or nullopt when the conversion fails.
    std::optional<std::string> convert(const std::string& in) {
        char buf[64];
        const char* inp = in.data();
        size_t inleft = in.size();
        char* out = buf;
        size_t outleft = sizeof buf;
        const size_t r = iconv_(handle_, &inp, &inleft, &out, &outleft);
        const bool flushed = iconv_(handle_, nullptr, nullptr, &out, &outleft) == 0;
        if (r == static_cast<size_t>(-1) || !flushed || inleft != 0) return std::nullopt;
        return std::string(buf, out);
    }

private:
    void* lib_;
    void* handle_ = nullptr;
    decltype(&_icv_iconv) iconv_ = nullptr;
    decltype(&_icv_close) close_ = nullptr;
};

// glibc's reading of BIG5-HKSCS, one code at a time.
class glibc_reader {
public:
    glibc_reader() : cd_(iconv_open("UTF-8", "BIG5-HKSCS")) {
        EXPECT_NE(cd_, reinterpret_cast<iconv_t>(-1));
    }
    ~glibc_reader() { iconv_close(cd_); }
    glibc_reader(const glibc_reader&) = delete;
    glibc_reader& operator=(const glibc_reader&) = delete;

    std::optional<std::string> convert(const std::string& in) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char buf[64];
        char* inp = const_cast<char*>(in.data());
        size_t inleft = in.size();
        char* out = buf;
        size_t outleft = sizeof buf;
        const size_t r = iconv(cd_, &inp, &inleft, &out, &outleft);
        const bool flushed = iconv(cd_, nullptr, nullptr, &out, &outleft) == 0;
        if (r == static_cast<size_t>(-1) || !flushed || inleft != 0) return std::nullopt;
        return std::string(buf, out);
    }

private:
    iconv_t cd_;
};

std::string big5_bytes(uint32_t code) {
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// Every two-byte code that the reader accepts as a character's shape.
std::vector<uint32_t> shaped_codes() {
    std::vector<uint32_t> codes;
    for (uint32_t lead = 0x81; lead <= 0xFE; ++lead)
        for (uint32_t trail = 0x40; trail <= 0xFE; ++trail)
            if (trail <= 0x7E || trail >= 0xA1) codes.push_back(lead << 8 | trail);
    return codes;
}

// Codes that come back as another code: the forward conversion writes one
// code for U+FFFD and for each box-drawing character that Big5 codes twice.
const std::map<uint32_t, uint32_t> written_back_as = {
    // U+FFFD
    {0xA15A, 0xA15A}, {0xA1C3, 0xA15A}, {0xA1C5, 0xA15A}, {0xA1FE, 0xA15A},
    {0xA240, 0xA15A}, {0xA2CC, 0xA15A}, {0xA2CE, 0xA15A},
    // U+2550, U+255E, U+2561, U+256A, U+256D, U+256E, U+256F, U+2570
    {0xA2A4, 0xF9F9}, {0xF9E9, 0xA2A5}, {0xF9EB, 0xA2A7}, {0xF9EA, 0xA2A6},
    {0xA27E, 0xF9FA}, {0xA2A1, 0xF9FB}, {0xF9FD, 0xA2A3}, {0xF9FC, 0xA2A2},
};

TEST(RoundTrip, EveryBig5CodeReadAndWrittenBack) {
    module_conversion reverse("BIG5-HKSCS2008%UTF-8.so");
    module_conversion forward("UTF-8%BIG5-HKSCS2008.so");
    std::set<uint32_t> read_codes;
    for (const uint32_t code : shaped_codes()) {
        const std::optional<std::string> text = reverse.convert(big5_bytes(code));
        if (!text) continue;
        read_codes.insert(code);
        const auto twin = written_back_as.find(code);
        const uint32_t expected = twin == written_back_as.end() ? code : twin->second;
        EXPECT_EQ(forward.convert(*text), big5_bytes(expected))
            << std::hex << code << " read as [" << hktest::hex(*text) << "]";
    }
    // The codes read are exactly the rows of the table.
    std::set<uint32_t> rows;
    for (int i = 0; i < hkconv::big5hk2008_unicode_tab_rows; ++i)
        rows.insert(big5hk2008_unicode_tab[i].key);
    EXPECT_EQ(read_codes.size(), 18470u);
    EXPECT_EQ(read_codes, rows);
}

// The four private-use code points stand for the composed characters; read
// back, those characters come out as their sequences.
const std::map<uint32_t, std::string> read_back_as = {
    {0xF325, "\xC3\x8A\xCC\x84"},
    {0xF327, "\xC3\x8A\xCC\x8C"},
    {0xF344, "\xC3\xAA\xCC\x84"},
    {0xF346, "\xC3\xAA\xCC\x8C"},
};

TEST(RoundTrip, EveryCodePointWrittenAndReadBack) {
    module_conversion reverse("BIG5-HKSCS2008%UTF-8.so");
    module_conversion forward("UTF-8%BIG5-HKSCS2008.so");
    std::set<uint32_t> points;
    for (int i = 0; i < UNICODE_BIG5HK2008_ROWS; ++i) points.insert(unicode_big5hk2008_tab[i].key);
    EXPECT_EQ(points.size(), 18456u);
    for (const uint32_t cp : points) {
        const std::optional<std::string> big5 = forward.convert(hktest::utf8(cp));
        ASSERT_TRUE(big5.has_value()) << std::hex << cp;
        EXPECT_EQ(big5->size(), 2u) << std::hex << cp;
        const auto seq = read_back_as.find(cp);
        EXPECT_EQ(reverse.convert(*big5), seq == read_back_as.end() ? hktest::utf8(cp) : seq->second)
            << std::hex << cp << " written as [" << hktest::hex(*big5) << "]";
    }
}

TEST(RoundTrip, TheFourSequencesWrittenAndReadBack) {
    module_conversion reverse("BIG5-HKSCS2008%UTF-8.so");
    module_conversion forward("UTF-8%BIG5-HKSCS2008.so");
    const std::map<std::string, std::string> sequences = {
        {"\xC3\x8A\xCC\x84", "\x88\x62"},
        {"\xC3\x8A\xCC\x8C", "\x88\x64"},
        {"\xC3\xAA\xCC\x84", "\x88\xA3"},
        {"\xC3\xAA\xCC\x8C", "\x88\xA5"},
    };
    for (const auto& [text, big5] : sequences) {
        EXPECT_EQ(forward.convert(text), big5);
        EXPECT_EQ(reverse.convert(big5), text);
    }
}

// glibc's BIG5-HKSCS refuses the seven standard codes that carry no
// character; we read them as U+FFFD, as our table maps them. Every other
// code, the four composed characters included, reads alike.
TEST(AgainstGlibc, ReadsEveryCodeAsGlibcDoesButTheSevenWithoutCharacter) {
    module_conversion reverse("BIG5-HKSCS2008%UTF-8.so");
    glibc_reader glibc;
    const std::set<uint32_t> by_design = {0xA15A, 0xA1C3, 0xA1C5, 0xA1FE, 0xA240, 0xA2CC, 0xA2CE};
    std::set<uint32_t> differing;
    size_t read_alike = 0;
    for (const uint32_t code : shaped_codes()) {
        const auto ours = reverse.convert(big5_bytes(code));
        const auto theirs = glibc.convert(big5_bytes(code));
        if (ours != theirs) {
            differing.insert(code);
            if (by_design.count(code)) {
                EXPECT_EQ(ours, "\xEF\xBF\xBD") << std::hex << code;
                EXPECT_EQ(theirs, std::nullopt) << std::hex << code;
            }
        } else if (ours) {
            ++read_alike;
        }
    }
    EXPECT_EQ(differing, by_design);
    EXPECT_EQ(read_alike, 18470u - by_design.size());
    EXPECT_EQ(glibc.convert("\x88\x62"), "\xC3\x8A\xCC\x84");
}

}  // namespace
