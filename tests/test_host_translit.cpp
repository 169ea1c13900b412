// The stand-in transliteration library, called directly the way the module
// calls it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Loads the transliteration library with dlopen and calls its function directly, with neither host
// nor module in between. Lengths are in bytes both ways, though the data are 32-bit characters,
// and a return of 0 means there is no spelling. The fixture opens the library for each test and
// closes it afterwards; the last test reads the exported names with nm.
const std::string library = HKCONV_TRANSLIT_LIBRARY;

using translit_fn = int (*)(uint32_t* out, unsigned* out_len, const uint32_t* ucs4,
                            unsigned ucs4_len);

class Glyphswap : public ::testing::Test {
protected:
    void SetUp() override {
        handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        fn = reinterpret_cast<translit_fn>(dlsym(handle, "transliterate"));
        ASSERT_NE(fn, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when handle may still be null.
        if (handle != nullptr) dlclose(handle);
    }
    void* handle = nullptr;
    translit_fn fn = nullptr;
};

// An empty string and null differ: the first is a successful answer of length 0, the second a
// refusal.
struct spelling_case {
    uint32_t ucs4;
    const char* ascii;  // null: not transliterated
};

class Spellings : public Glyphswap, public ::testing::WithParamInterface<spelling_case> {};

TEST_P(Spellings, ComeFromTheTable) {
    uint32_t in = GetParam().ucs4;
    uint32_t out[11];
    // A start value that is no multiple of 4 and above 44 makes the checks below fail if the
    // function never sets the length.
    unsigned len = 12345;
    int ok = fn(out, &len, &in, sizeof in);
    if (GetParam().ascii == nullptr) {
        EXPECT_EQ(ok, 0);
        return;
    }
    ASSERT_NE(ok, 0);
    ASSERT_EQ(len % 4, 0u);
    // 44 bytes are the 11 elements of out, so the loop cannot read past it. "EUR" comes back as 12
    // bytes, three elements.
    ASSERT_LE(len, 44u);
    std::string got;
    for (unsigned i = 0; i < len / 4; ++i) got += static_cast<char>(out[i]);
    EXPECT_EQ(got, GetParam().ascii);
}

// 0x036F and 0x0370 test both sides of the end of the combining marks.
INSTANTIATE_TEST_SUITE_P(
    Translit, Spellings,
    ::testing::Values(spelling_case{0x00E4, "a"}, spelling_case{0x00C0, "A"},
                      spelling_case{0x00FF, "y"}, spelling_case{0x0142, "l"},
                      spelling_case{0x00DF, "ss"}, spelling_case{0x0152, "OE"},
                      spelling_case{0x2018, "'"}, spelling_case{0x201C, "\""},
                      spelling_case{0x2013, "-"}, spelling_case{0x2014, "--"},
                      spelling_case{0x2026, "..."}, spelling_case{0x20AC, "EUR"},
                      spelling_case{0x00A9, "(C)"}, spelling_case{0x2122, "TM"},
                      spelling_case{0x00A0, " "},
                      spelling_case{0x0301, ""},  // a lone combining mark is dropped
                      spelling_case{0x036F, ""}, spelling_case{0x0370, nullptr},
                      spelling_case{0x00D7, nullptr}, spelling_case{0x4E2D, nullptr},
                      spelling_case{0x41, nullptr}, spelling_case{0x1F600, nullptr}));

TEST_F(Glyphswap, AnswersOnlyForOneCharacter) {
    const uint32_t two[2] = {0x00E4, 0x00E4};
    uint32_t out[11];
    unsigned len = 0;
    EXPECT_EQ(fn(out, &len, two, sizeof two), 0);
}

TEST(GlyphswapExports, OnlyTransliterate) {
    std::string cmd = "nm -D --defined-only '" + library + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        // nm puts the name last on its line. Without a space rfind gives npos, and npos + 1 is 0,
        // which keeps the whole line.
        names.push_back(s.substr(s.rfind(' ') + 1));
    }
    // Fails if nm could not run, before an empty list is compared.
    ASSERT_EQ(pclose(p), 0);
    EXPECT_EQ(names, std::vector<std::string>{"transliterate"});
}

}  // namespace
