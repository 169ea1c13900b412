// Transliteration libraries that break the call contract, each loaded by a
// test build of the module (test-modules/<variant>/): a length above the 44
// bytes of room, a length that is not a whole number of values, a function
// that always declines, a library without the function, an empty result, a
// result the target cannot write, and a library that sets errno when it is
// loaded and unloaded. Whatever the library does, the character is counted,
// the default "?" stands in for a result that cannot be taken whole, the
// output does not depend on how the input is split or how little room each
// call has, closing releases the library, and the caller's errno survives
// opening and closing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "generic_iconv/generic_iconv.h"
#include "helpers/route_compare.h"
#include "helpers/split_convert.h"

namespace {

const std::string binary_dir = HKCONV_BINARY_DIR;

struct fault_case {
    const char* variant;
    const char* library;  // path below the build tree, or null: no library
    bool has_function;
    std::string expected;  // for "x", U+00E4, "y", U+20AC
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.variant; }

const std::string text = "x\u00e4y\u20ac";
constexpr size_t text_count = 5;  // the input bytes of U+00E4 and U+20AC

// Loads the test build of the module that loads the given variant's library.
testing::AssertionResult load_test_module(const std::string& variant, void** lib,
                                          hktest::entry_points* ep) {
    const std::string path = binary_dir + "/test-modules/" + variant + "/UTF-8%BIG5-HKSCS2008.so";
    *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (*lib == nullptr) return testing::AssertionFailure() << dlerror();
    ep->open_attr = reinterpret_cast<decltype(ep->open_attr)>(dlsym(*lib, "_icv_open_attr"));
    ep->iconv = reinterpret_cast<decltype(ep->iconv)>(dlsym(*lib, "_icv_iconv"));
    ep->close = reinterpret_cast<decltype(ep->close)>(dlsym(*lib, "_icv_close"));
    if (!ep->open_attr || !ep->iconv || !ep->close)
        return testing::AssertionFailure() << path << " lacks an entry point";
    return testing::AssertionSuccess();
}

bool is_loaded(const std::string& library) {
    void* h = dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr) return false;
    dlclose(h);
    return true;
}

class TranslitFaults : public testing::TestWithParam<fault_case> {
protected:
    void SetUp() override { ASSERT_TRUE(load_test_module(GetParam().variant, &lib, &ep)); }
    void TearDown() override {
        if (lib) dlclose(lib);
    }
    bool library_loaded() const {
        return GetParam().library != nullptr && is_loaded(binary_dir + GetParam().library);
    }
    void* lib = nullptr;
    hktest::entry_points ep{};
};

TEST_P(TranslitFaults, OpensWithWhatTheLibraryOffers) {
    void* h = ep.open_attr(GEN_NON_ID_TRANSLIT, nullptr);
    ASSERT_NE(h, reinterpret_cast<void*>(-1));
    const auto* st = static_cast<const generic_iconv_state*>(h);
    EXPECT_EQ(st->translit_handle != nullptr, GetParam().library != nullptr);
    EXPECT_EQ(st->translit_fn != nullptr, GetParam().has_function);
    EXPECT_EQ(library_loaded(), GetParam().library != nullptr);
    ep.close(h);
    EXPECT_FALSE(library_loaded()) << "closing left a reference to the library";
}

TEST_P(TranslitFaults, GivesTheDocumentedOutcomeAndCountsTheCharacters) {
    const hktest::outcome whole = hktest::convert_whole(ep, GEN_NON_ID_TRANSLIT, text);
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(hktest::hex(whole.out), hktest::hex(GetParam().expected));
    EXPECT_EQ(whole.count, text_count);
    EXPECT_FALSE(library_loaded());
}

TEST_P(TranslitFaults, OutputDoesNotDependOnSplitsOrRoom) {
    // Small rooms make the call fail with E2BIG after the library answered,
    // so the next call asks it again.
    EXPECT_EQ(hktest::check_split_invariance(ep, GEN_NON_ID_TRANSLIT, text), "");
    EXPECT_EQ(hktest::check_split_invariance(ep, GEN_NON_ID_TRANSLIT | GEN_ILLEGAL_REPLACE_HEX,
                                             "\u00ea\u00e4\xff\u00ea\u0304"),
              "");
}

TEST_P(TranslitFaults, EarlierBehaviourBitsWinOverTheLibrary) {
    EXPECT_EQ(hktest::convert_whole(ep, GEN_NON_ID_TRANSLIT | GEN_NON_ID_DISCARD, text).out, "xy");
    EXPECT_EQ(hktest::convert_whole(ep, GEN_NON_ID_TRANSLIT | GEN_NON_ID_REPLACE_HEX, "\u00e4").out,
              "NI--C3NI--A4");
}

INSTANTIATE_TEST_SUITE_P(
    Variants, TranslitFaults,
    testing::Values(
        fault_case{"glyphswap", "/lib/glyphswap.so.1", true, "xayEUR"},
        fault_case{"none", nullptr, false, "x?y?"},
        fault_case{"too-long", "/lib/translit-testing/too-long/glyphswap.so.1", true, "x?y?"},
        fault_case{"odd-length", "/lib/translit-testing/odd-length/glyphswap.so.1", true, "x?y?"},
        fault_case{"fails", "/lib/translit-testing/fails/glyphswap.so.1", true, "x?y?"},
        fault_case{"no-symbol", "/lib/translit-testing/no-symbol/glyphswap.so.1", false, "x?y?"},
        fault_case{"empty", "/lib/translit-testing/empty/glyphswap.so.1", true, "xy"},
        fault_case{"unmappable", "/lib/translit-testing/unmappable/glyphswap.so.1", true,
                   "x?y?"},
        fault_case{"sets-errno", "/lib/translit-testing/sets-errno/glyphswap.so.1", true,
                   "x?y?"}),
    [](const auto& p) {
        std::string n = p.param.variant;
        for (char& ch : n)
            if (ch == '-') ch = '_';
        return n;
    });

// A library whose constructor and destructor set errno: the caller's errno
// is the same after opening and after closing a conversion.
const std::string sets_errno_library =
    binary_dir + "/lib/translit-testing/sets-errno/glyphswap.so.1";

TEST(TranslitErrno, OpeningAndClosingKeepTheCallersErrno) {
    const std::string& library = sets_errno_library;
    // The library does set errno when it is loaded and unloaded on its own.
    errno = 0;
    void* alone = dlopen(library.c_str(), RTLD_LAZY);
    ASSERT_NE(alone, nullptr) << dlerror();
    EXPECT_EQ(errno, EDOM);
    errno = 0;
    dlclose(alone);
    EXPECT_EQ(errno, ERANGE);
    ASSERT_FALSE(is_loaded(library));

    void* lib = nullptr;
    hktest::entry_points ep{};
    ASSERT_TRUE(load_test_module("sets-errno", &lib, &ep));
    errno = EILSEQ;
    void* h = ep.open_attr(0, nullptr);
    ASSERT_NE(h, reinterpret_cast<void*>(-1));
    EXPECT_EQ(errno, EILSEQ);
    ASSERT_TRUE(is_loaded(library));
    errno = EILSEQ;
    ep.close(h);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_FALSE(is_loaded(library)) << "not unloaded, so its destructor did not run";
    dlclose(lib);
}

// The engine's close, which both modules share, with a state of either pair
// holding the library.
TEST(TranslitErrno, EngineCloseKeepsTheCallersErrnoForEitherPair) {
    const std::string& library = sets_errno_library;
    using hktest::module_pair;
    for (const module_pair pair : {module_pair::utf8_to_big5hk, module_pair::big5hk_to_utf8}) {
        generic_iconv_state* st = hktest::open_pair(pair, false, 0);
        ASSERT_EQ(st->translit_handle, nullptr);  // the static engine finds no library
        st->translit_handle = dlopen(library.c_str(), RTLD_LAZY);
        ASSERT_NE(st->translit_handle, nullptr) << dlerror();
        errno = EILSEQ;
        _icv_close(st);
        EXPECT_EQ(errno, EILSEQ);
        EXPECT_FALSE(is_loaded(library));
    }
}

}  // namespace
