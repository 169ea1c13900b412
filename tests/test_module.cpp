// The module as the host uses it: the shared object's exported names, and
// opening, converting and closing through its entry points, with and
// without the transliteration library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "generic_iconv/generic_iconv.h"
#include "helpers/shared_object.h"

namespace {

const std::string binary_dir = HKCONV_BINARY_DIR;
const std::string glyphswap = HKCONV_TRANSLIT_LIBRARY;

// An empty variant names the module under lib/iconv; any other names a directory of test builds
// holding a module with the same file name.
std::string module_path(const std::string& variant) {
    return variant.empty() ? binary_dir + "/lib/iconv/UTF-8%BIG5-HKSCS2008.so"
                           : binary_dir + "/test-modules/" + variant + "/UTF-8%BIG5-HKSCS2008.so";
}

// The names are compared for equality, so an extra export fails the test just as a missing one
// does.
TEST(SharedObject, ExportsExactlyTheExternalInterface) {
    EXPECT_EQ(hktest::exported_names(module_path("")), hktest::module_interface());
}

// A module loaded with its own copy of the engine, as the host loads it.
struct loaded_module {
    void* lib;
    // The header supplies only the types of these pointers. The addresses come from dlsym, so
    // calls reach the code inside the loaded module.
    decltype(&_icv_open) open;
    decltype(&_icv_open_attr) open_attr;
    decltype(&_icv_iconv) iconv;
    decltype(&_icv_close) close;

    explicit loaded_module(const std::string& variant)
        : lib(dlopen(module_path(variant).c_str(), RTLD_NOW | RTLD_LOCAL)) {
        // Not an ASSERT, because those return from the function and cannot be used in a
        // constructor.
        EXPECT_NE(lib, nullptr) << dlerror();
        open = reinterpret_cast<decltype(open)>(dlsym(lib, "_icv_open"));
        open_attr = reinterpret_cast<decltype(open_attr)>(dlsym(lib, "_icv_open_attr"));
        iconv = reinterpret_cast<decltype(iconv)>(dlsym(lib, "_icv_iconv"));
        close = reinterpret_cast<decltype(close)>(dlsym(lib, "_icv_close"));
    }
    // This can unmap the module's code, so every conversion must be closed before the object goes
    // out of scope.
    ~loaded_module() { dlclose(lib); }
    // A copy would hold the same handle and close it a second time.
    loaded_module(const loaded_module&) = delete;
    loaded_module& operator=(const loaded_module&) = delete;

    // Converts the whole input in one call, then resets the handle with a null input so that it
    // can be used again. The reset gets the remaining output room, so anything still held is added
    // to the result. The count handed back is that of the first call only.
    std::string convert(void* h, const std::string& in, size_t* result = nullptr) {
        std::string buf(in.size() * 24 + 16, '\0');
        const char* inp = in.data();
        size_t inleft = in.size();
        char* out = buf.data();
        size_t outleft = buf.size();
        const size_t r = iconv(h, &inp, &inleft, &out, &outleft);
        if (result) *result = r;
        iconv(h, nullptr, nullptr, &out, &outleft);
        return std::string(buf.data(), out);
    }
};

// RTLD_NOLOAD finds the library only if it is already in memory. A successful lookup still adds a
// reference, which must be given back, or the check itself would keep the library loaded.
bool glyphswap_loaded() {
    void* h = dlopen(glyphswap.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

TEST(Module, ConvertsEndToEnd) {
    loaded_module m("");
    void* h = m.open();
    ASSERT_NE(h, reinterpret_cast<void*>(-1));
    // ASCII, standard Big5, HKSCS, plane 2 and the four sequences, the last
    // one split so that its mark arrives in a later call.
    const std::string text = "Big5 \xE4\xB8\x80\xE4\x8F\xB0\xF0\xA0\x80\xA1"
                             "\xC3\x8A\xCC\x84\xC3\x8A\xCC\x8C\xC3\xAA\xCC\x84\xC3\xAA";
    // The convert helper will not do here: it resets the handle after its one call, while this
    // test needs ê to stay held until the next.
    std::string buf(64, '\0');
    const char* in = text.data();
    size_t inleft = text.size();
    char* out = buf.data();
    size_t outleft = buf.size();
    EXPECT_EQ(m.iconv(h, &in, &inleft, &out, &outleft), 0u);
    const std::string mark = "\xCC\x8C";
    in = mark.data();
    // Only the input is set anew. The output pointer and room carry on, so the second call appends
    // to the first one's bytes.
    inleft = mark.size();
    EXPECT_EQ(m.iconv(h, &in, &inleft, &out, &outleft), 0u);
    EXPECT_EQ(std::string(buf.data(), out),
              "Big5 \xA4\x40\x87\x40\x9C\x71\x88\x62\x88\x64\x88\xA3\x88\xA5");
    m.close(h);
}

TEST(Module, LibVersionIsOne) {
    loaded_module m("");
    const auto* version = static_cast<const int*>(dlsym(m.lib, "_lib_version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(*version, 1);
}

TEST(Module, WithoutTheLibraryTransliterationMakesNoDifference) {
    loaded_module m("none");
    void* h = m.open_attr(GEN_NON_ID_TRANSLIT, nullptr);
    ASSERT_NE(h, reinterpret_cast<void*>(-1));
    // The handle is the engine's state itself, which is why its fields can be read through the
    // shared header.
    const auto* st = static_cast<const generic_iconv_state*>(h);
    EXPECT_EQ(st->translit_handle, nullptr);
    EXPECT_EQ(st->translit_fn, nullptr);
    size_t count = 0;
    // The literal is split because \xA4b would be read as one hex escape. The expected count is 2,
    // the input bytes of ä, although a single "?" is written.
    EXPECT_EQ(m.convert(h, "a\xC3\xA4" "b", &count), "a?b");
    EXPECT_EQ(count, 2u);
    m.close(h);
}

TEST(Module, EachConversionHoldsItsOwnLibraryReference) {
    // Needed for the checks below to mean anything: a library already loaded by something else
    // would outlive both conversions.
    ASSERT_FALSE(glyphswap_loaded());
    {
        loaded_module m("glyphswap");
        void* first = m.open_attr(GEN_NON_ID_TRANSLIT, nullptr);
        void* second = m.open_attr(GEN_NON_ID_TRANSLIT, reinterpret_cast<void*>(0x1234));
        ASSERT_NE(first, reinterpret_cast<void*>(-1));
        ASSERT_NE(second, reinterpret_cast<void*>(-1));
        EXPECT_NE(first, second);
        EXPECT_NE(static_cast<generic_iconv_state*>(first)->translit_fn, nullptr);
        EXPECT_TRUE(glyphswap_loaded());
        m.close(first);
        // The other conversion still transliterates.
        size_t count = 0;
        EXPECT_EQ(m.convert(second, "b\xC3\xA4r \xE2\x82\xAC", &count), "bar EUR");
        // The two bytes of ä and the three of the euro sign.
        EXPECT_EQ(count, 5u);
        EXPECT_TRUE(glyphswap_loaded());
        m.close(second);
        // The module is still loaded at this point, so it is the last close that must have
        // released the library.
        EXPECT_FALSE(glyphswap_loaded());
    }
}

TEST(Module, OpenAttrStoresTheWholeWord) {
    loaded_module m("none");
    for (int flags : {0x4000, 0x7FFF0000, 0}) {
        void* h = m.open_attr(flags, nullptr);
        ASSERT_NE(h, reinterpret_cast<void*>(-1));
        // The stored value is compared unmasked, so a bit dropped on opening would show.
        EXPECT_EQ(static_cast<generic_iconv_state*>(h)->flags, static_cast<unsigned>(flags));
        // Bits outside the table change nothing.
        EXPECT_EQ(m.convert(h, "x\xC3\xA4"), "x?");
        m.close(h);
    }
}

TEST(Module, CloseOfANullHandleSetsEbadf) {
    loaded_module m("none");
    // Cleared first, so that EBADF can only come from the close.
    errno = 0;
    m.close(nullptr);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
