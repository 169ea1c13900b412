// Opening when memory runs out: the state or the UTF-8 private data cannot be
// allocated. The engine is linked statically with calloc and malloc wrapped,
// so that one allocation can be made to fail.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "generic_iconv/generic_iconv.h"
#include "modules/unicode_comp_hk.h"

extern "C" {
// The names follow the linker's wrap option: calls to malloc in the linked objects go to
// __wrap_malloc, and __real_malloc reaches the allocator itself. C linkage keeps the names as the
// linker expects them.
void* __real_calloc(size_t n, size_t size);
void* __real_malloc(size_t size);
void __real_free(void* p);
void* __wrap_calloc(size_t n, size_t size);
void* __wrap_malloc(size_t size);
void __wrap_free(void* p);

// While a flag is set, every call through its wrapper fails, so tests raise it just around the
// call under test and lower it before their checks.
int fail_calloc = 0;
int fail_malloc = 0;
int live_blocks = 0;  // blocks allocated through the wrappers and not yet freed

void* __wrap_calloc(size_t n, size_t size) {
    if (fail_calloc) return nullptr;
    void* p = __real_calloc(n, size);
    if (p) ++live_blocks;
    return p;
}
void* __wrap_malloc(size_t size) {
    if (fail_malloc) return nullptr;
    void* p = __real_malloc(size);
    if (p) ++live_blocks;
    return p;
}
// Freeing null is allowed and releases nothing, so it must not lower the count.
void __wrap_free(void* p) {
    if (p) --live_blocks;
    __real_free(p);
}
}

namespace {

bool translit_loaded() {
    void* h = dlopen(HKCONV_TRANSLIT_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

TEST(OpenFaults, NoMemoryForTheState) {
    // Blocks may already be live, so the count is compared with this starting value, not with
    // zero.
    const int before = live_blocks;
    fail_calloc = 1;
    errno = 0;
    void* h = _icv_open();
    fail_calloc = 0;
    EXPECT_EQ(h, reinterpret_cast<void*>(-1));
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(live_blocks, before);
    EXPECT_FALSE(translit_loaded());
}

TEST(OpenFaults, NoMemoryForThePrivateDataReleasesEverything) {
    const int before = live_blocks;
    // Only malloc fails, so the state from calloc is allocated first and has to be freed again
    // when the private data cannot be had.
    fail_malloc = 1;
    errno = 0;
    void* h = _icv_open_attr(0x4000, nullptr);
    fail_malloc = 0;
    EXPECT_EQ(h, reinterpret_cast<void*>(-1));
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(live_blocks, before);
    EXPECT_FALSE(translit_loaded());
}

TEST(OpenFaults, WholeStringFailsWithEnomem) {
    const int before = live_blocks;
    char out[8];
    size_t inlen = 3;
    size_t outlen = sizeof out;
    fail_malloc = 1;
    errno = 0;
    EXPECT_EQ(_icv_iconvstr("abc", &inlen, out, &outlen, 0), static_cast<size_t>(-1));
    fail_malloc = 0;
    EXPECT_EQ(errno, ENOMEM);
    // The input length is unchanged: nothing was consumed.
    EXPECT_EQ(inlen, 3u);
    EXPECT_EQ(live_blocks, before);
}

TEST(OpenFaults, FreshStateHasOnlyTheOpeningsFields) {
    const int before = live_blocks;
    void* h = _icv_open();
    ASSERT_NE(h, reinterpret_cast<void*>(-1));
    EXPECT_EQ(live_blocks, before + 2);  // the state and the UTF-8 private data
    EXPECT_TRUE(translit_loaded());
    // Starts from zeros and takes over what opening sets, so the memcmp below fails if any other
    // field was touched.
    generic_iconv_state expected{};
    const auto* st = static_cast<const generic_iconv_state*>(h);
    expected.from_enc = st->from_enc;
    expected.to_enc = st->to_enc;
    expected.from_enc_udata = st->from_enc_udata;
    expected.translit_handle = st->translit_handle;
    expected.translit_fn = st->translit_fn;
    expected.comp_tab = unicode_comp_hk_tab;
    expected.comp_tab_len = 4;
    // These pointers were copied into expected from the state, so the memcmp cannot judge them;
    // they are checked on their own.
    EXPECT_NE(st->from_enc_udata, nullptr);
    EXPECT_NE(st->translit_fn, nullptr);
    EXPECT_EQ(st->comp_tab, unicode_comp_hk_tab);
    EXPECT_EQ(std::memcmp(st, &expected, sizeof expected), 0);
    _icv_close(h);
    EXPECT_EQ(live_blocks, before);
    EXPECT_FALSE(translit_loaded());
}

}  // namespace
