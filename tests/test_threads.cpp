// Conversions on many threads at once through the loaded module, the way
// the host uses it, with the transliteration library present: every
// conversion holds its own reference to the library, so opening and closing
// on other threads exercises the loader's reference counting while text is
// being converted. Each thread's output must equal what the same work gives
// when done on one thread.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "generic_iconv/generic_iconv.h"

namespace {

const std::string binary_dir = HKCONV_BINARY_DIR;
const std::string module_file = binary_dir + "/test-modules/glyphswap/UTF-8%BIG5-HKSCS2008.so";
const std::string glyphswap_file = HKCONV_TRANSLIT_LIBRARY;

constexpr int converter_threads = 16;
constexpr int churn_threads = 4;
constexpr size_t failed = static_cast<size_t>(-1);
constexpr unsigned behaviour =
    GEN_NON_ID_TRANSLIT | GEN_ILLEGAL_REPLACE_HEX | GEN_NON_ID_RESTORE_HEX;

struct module_api {
    void* lib = nullptr;
    decltype(&_icv_open_attr) open_attr = nullptr;
    decltype(&_icv_iconv) iconv = nullptr;
    decltype(&_icv_close) close = nullptr;
    decltype(&_icv_iconvstr) iconvstr = nullptr;
};

module_api load_module() {
    module_api m;
    m.lib = dlopen(module_file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m.lib == nullptr) return m;
    m.open_attr = reinterpret_cast<decltype(m.open_attr)>(dlsym(m.lib, "_icv_open_attr"));
    m.iconv = reinterpret_cast<decltype(m.iconv)>(dlsym(m.lib, "_icv_iconv"));
    m.close = reinterpret_cast<decltype(m.close)>(dlsym(m.lib, "_icv_close"));
    m.iconvstr = reinterpret_cast<decltype(m.iconvstr)>(dlsym(m.lib, "_icv_iconvstr"));
    return m;
}

// About 200 KB of text that takes every road through the engine: ASCII,
// standard Big5, HKSCS and plane-2 characters, the four letter-plus-mark
// sequences, characters that the library transliterates and ones it does
// not know, invalid bytes and hex escapes.
std::string mixed_text() {
    const std::string pieces[] = {
        "Plain ASCII text, line after line.\n",
        "\u4e2d\u6587\u5b57\u7b26",                 // standard Big5
        "\u9999\u6e2f\u5c0f\u5df4",                 // more of it
        "\U00020021\U0002003E",                     // HKSCS plane 2
        "\u00ca\u0304\u00ca\u030c\u00ea\u0304\u00ea\u030c",  // the four sequences
        "\u00ca",                                   // a letter that waits for a mark
        "\u00e4\u20ac\u2026\u201c\u201d",           // transliterated
        "\u0416\u263a",                             // no form, no transliteration
        "\xff\xc0\xaf",                             // invalid bytes
        "NI--41NI--4",                              // an escape and a broken one
    };
    std::string text;
    for (unsigned i = 0; text.size() < 200 * 1024; ++i) {
        text += pieces[i % std::size(pieces)];
        if (i % 7 == 0) text += pieces[(i * 3) % std::size(pieces)];
    }
    return text;
}

// The conversion done by one thread: the input in pieces and the output in
// a buffer whose sizes depend on the thread, continued after E2BIG (the
// buffer grows while nothing fits) and EINVAL as a caller does, then a
// reset. Empty on an unexpected failure.
std::string convert_in_pieces(const module_api& m, const std::string& text, int thread) {
    void* h = m.open_attr(static_cast<int>(behaviour), nullptr);
    if (h == reinterpret_cast<void*>(-1)) return {};
    const size_t piece = 1 + static_cast<size_t>(thread) * 97;
    std::vector<char> buf(1 + static_cast<size_t>(thread) * 61);
    std::string out;
    size_t start = 0;
    size_t avail = 0;
    bool ok = true;
    auto call = [&](bool reset) {
        const char* in = text.data() + start;
        size_t inleft = avail - start;
        char* o = buf.data();
        size_t outleft = buf.size();
        const size_t r = reset ? m.iconv(h, nullptr, nullptr, &o, &outleft)
                               : m.iconv(h, &in, &inleft, &o, &outleft);
        const int err = r == failed ? errno : 0;
        const size_t written = static_cast<size_t>(o - buf.data());
        out.append(buf.data(), written);
        const size_t consumed = reset ? 0 : static_cast<size_t>(in - (text.data() + start));
        start += consumed;
        if (err == E2BIG && written == 0 && consumed == 0) buf.resize(buf.size() + 1);
        return err;
    };
    while (ok && start < text.size()) {
        avail = std::min(text.size(), avail + piece);
        int err;
        while ((err = call(false)) == E2BIG) {
        }
        if (err == EINVAL && avail < text.size()) continue;
        ok = err == 0;
    }
    int err;
    while (ok && (err = call(true)) == E2BIG) {
    }
    ok = ok && err == 0;
    m.close(h);
    return ok ? out : std::string();
}

// A slice of the text converted whole with _icv_iconvstr.
std::string convert_string(const module_api& m, const std::string& text, int thread) {
    const std::string slice = text.substr(static_cast<size_t>(thread) * 1000, 4000);
    std::string out(slice.size() * 8, '\0');
    size_t inleft = slice.size();
    size_t outleft = out.size();
    const size_t r = m.iconvstr(slice.data(), &inleft, out.data(), &outleft, GEN_ILLEGAL_REPLACE_CHAR);
    if (r == failed) return {};
    out.resize(out.size() - outleft);
    return out;
}

// Opening and closing while others convert; each conversion transliterates
// one character to show the library it loaded works.
bool open_convert_close(const module_api& m) {
    void* h = m.open_attr(GEN_NON_ID_TRANSLIT, nullptr);
    if (h == reinterpret_cast<void*>(-1)) return false;
    const std::string in = "\u00e4";
    const char* ip = in.data();
    size_t inleft = in.size();
    char out[8];
    char* op = out;
    size_t outleft = sizeof out;
    const size_t r = m.iconv(h, &ip, &inleft, &op, &outleft);
    m.close(h);
    return r == 2 && op - out == 1 && out[0] == 'a';
}

bool glyphswap_loaded() {
    void* h = dlopen(glyphswap_file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr) return false;
    dlclose(h);
    return true;
}

class Threads : public testing::Test {
protected:
    void SetUp() override {
        m = load_module();
        ASSERT_NE(m.lib, nullptr) << dlerror();
        ASSERT_TRUE(m.open_attr && m.iconv && m.close && m.iconvstr);
        text = mixed_text();
    }
    void TearDown() override {
        if (m.lib) dlclose(m.lib);
    }
    module_api m;
    std::string text;
};

TEST_F(Threads, ConcurrentConversionsGiveWhatOneThreadGives) {
    std::vector<std::string> expected(converter_threads);
    std::vector<std::string> expected_string(converter_threads);
    for (int t = 0; t < converter_threads; ++t) {
        expected[t] = convert_in_pieces(m, text, t);
        ASSERT_FALSE(expected[t].empty()) << "thread " << t;
        // However the thread cuts the text, the output is the same.
        ASSERT_EQ(expected[t], expected[0]) << "thread " << t;
        expected_string[t] = convert_string(m, text, t);
        ASSERT_FALSE(expected_string[t].empty()) << "thread " << t;
    }
    // The text has characters that only the library can give.
    ASSERT_NE(expected[0].find("EUR"), std::string::npos);
    ASSERT_FALSE(glyphswap_loaded()) << "a conversion kept the library after it was closed";

    std::vector<std::string> got(converter_threads);
    std::vector<std::string> got_string(converter_threads);
    std::atomic<int> converting{converter_threads};
    std::atomic<int> churn_failures{0};
    std::atomic<long> churn_rounds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < converter_threads; ++t) {
        threads.emplace_back([&, t] {
            got[t] = convert_in_pieces(m, text, t);
            got_string[t] = convert_string(m, text, t);
            --converting;
        });
    }
    for (int c = 0; c < churn_threads; ++c) {
        threads.emplace_back([&] {
            do {
                if (!open_convert_close(m)) ++churn_failures;
                ++churn_rounds;
            } while (converting.load() > 0);
        });
    }
    for (std::thread& th : threads) th.join();

    for (int t = 0; t < converter_threads; ++t) {
        EXPECT_EQ(got[t], expected[t]) << "thread " << t;
        EXPECT_EQ(got_string[t], expected_string[t]) << "thread " << t;
    }
    EXPECT_EQ(churn_failures.load(), 0);
    EXPECT_GT(churn_rounds.load(), 0);
    EXPECT_FALSE(glyphswap_loaded()) << "references to the library outlive their conversions";
}

}  // namespace

// The dynamic loader serialises dlopen and dlclose with a lock of its own
// that the thread sanitizer cannot see, so it takes the loader freeing its
// own records on one thread, after another thread's dlopen made them, for a
// race. Only races inside the loader's unloading are let through.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions();
const char* __tsan_default_suppressions() {
    return "race:_dl_close_worker\n";
}
