// Opens, converts, resets and closes conversions many times through the
// loaded test modules, with the transliteration library and without it, so
// that a memory checker run over this program (valgrind memcheck in CI,
// LeakSanitizer in the asan build) sees every path that obtains or releases
// something: the state, the UTF-8 private data, the library reference,
// characters held at a reset or dropped at close, the whole-string call.
// Exits with 1 when a conversion does not give what it should.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "generic_iconv/generic_iconv.h"

namespace {

constexpr size_t failed = static_cast<size_t>(-1);
constexpr int rounds = 300;

struct module_api {
    void* lib;
    decltype(&_icv_open) open;
    decltype(&_icv_open_attr) open_attr;
    decltype(&_icv_iconv) iconv;
    decltype(&_icv_close) close;
    decltype(&_icv_iconvstr) iconvstr;
    decltype(&_icv_iconvctl) iconvctl;
};

bool load(const std::string& path, module_api& m) {
    m.lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m.lib == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        return false;
    }
    m.open = reinterpret_cast<decltype(m.open)>(dlsym(m.lib, "_icv_open"));
    m.open_attr = reinterpret_cast<decltype(m.open_attr)>(dlsym(m.lib, "_icv_open_attr"));
    m.iconv = reinterpret_cast<decltype(m.iconv)>(dlsym(m.lib, "_icv_iconv"));
    m.close = reinterpret_cast<decltype(m.close)>(dlsym(m.lib, "_icv_close"));
    m.iconvstr = reinterpret_cast<decltype(m.iconvstr)>(dlsym(m.lib, "_icv_iconvstr"));
    m.iconvctl = reinterpret_cast<decltype(m.iconvctl)>(dlsym(m.lib, "_icv_iconvctl"));
    return m.open && m.open_attr && m.iconv && m.close && m.iconvstr && m.iconvctl;
}

int failures = 0;

void expect(bool ok, const char* what, const std::string& variant) {
    if (ok) return;
    if (++failures <= 10) std::fprintf(stderr, "%s: %s\n", variant.c_str(), what);
}

// Converts in pieces of `piece` bytes with `room` bytes of output a call,
// continuing after E2BIG and EINVAL, then resets with room.
std::string convert(const module_api& m, void* h, const std::string& in, size_t piece, size_t room) {
    std::string out;
    char buf[64];
    size_t start = 0;
    size_t avail = 0;
    while (start < in.size()) {
        avail = std::min(in.size(), avail + piece);
        for (;;) {
            const char* ip = in.data() + start;
            size_t inleft = avail - start;
            char* op = buf;
            size_t outleft = room;
            const size_t r = m.iconv(h, &ip, &inleft, &op, &outleft);
            out.append(buf, static_cast<size_t>(op - buf));
            start = static_cast<size_t>(ip - in.data());
            if (r != failed || errno != E2BIG) break;
        }
        if (avail == in.size() && start < in.size()) return out + "<stopped>";
    }
    for (;;) {
        char* op = buf;
        size_t outleft = room;
        const size_t r = m.iconv(h, nullptr, nullptr, &op, &outleft);
        out.append(buf, static_cast<size_t>(op - buf));
        if (r != failed) break;
    }
    return out;
}

void exercise(const std::string& variant, bool with_library) {
    module_api m{};
    if (!load(HKCONV_BINARY_DIR "/test-modules/" + variant + "/UTF-8%BIG5-HKSCS2008.so", m)) {
        ++failures;
        return;
    }
    // ä and € have no BIG5-HKSCS form: the library spells them, else "?".
    const std::string text = "ab\u4e2d\u00ca\u0304\u00e4\u20acNI--41\xff" "c\u00ea";
    const std::string expected_translit =
        with_library ? "ab\xa4\xa4\x88\x62" "aEUR" : "ab\xa4\xa4\x88\x62??";
    const unsigned flags = GEN_NON_ID_TRANSLIT | GEN_NON_ID_RESTORE_HEX | GEN_ILLEGAL_REPLACE_HEX;
    const std::string expected = expected_translit + "AIL--FFc\x88\xa7";

    for (int i = 0; i < rounds; ++i) {
        // Open and close without converting.
        void* h = m.open();
        expect(h != reinterpret_cast<void*>(-1), "open", variant);
        if (h != reinterpret_cast<void*>(-1)) m.close(h);

        // Convert in pieces with little room, reset, convert again, close.
        h = m.open_attr(static_cast<int>(flags), nullptr);
        if (h == reinterpret_cast<void*>(-1)) {
            expect(false, "open_attr", variant);
            continue;
        }
        const size_t piece = 1 + static_cast<size_t>(i) % 7;
        const size_t room = 6 + static_cast<size_t>(i) % 5;
        expect(convert(m, h, text, piece, room) == expected, "converted text", variant);
        expect(convert(m, h, text, text.size(), 64) == expected, "after a reset", variant);

        // Held characters dropped at close: a letter waiting for its mark
        // and a partly matched escape, after a reset without output.
        const char* ip = "xNI-";
        size_t inleft = 4;
        char buf[8];
        char* op = buf;
        size_t outleft = sizeof buf;
        m.iconv(h, &ip, &inleft, &op, &outleft);
        expect(m.iconv(h, nullptr, nullptr, nullptr, nullptr) == 0, "reset without output", variant);
        int on = 1;
        expect(m.iconvctl(h, ICVCTL_SET_TRANSLIT, &on) == 0, "control request", variant);
        m.close(h);

        // The whole-string call opens and closes a conversion of its own.
        std::string out(64, '\0');
        inleft = text.size();
        outleft = out.size();
        expect(m.iconvstr(text.data(), &inleft, out.data(), &outleft, GEN_ILLEGAL_REPLACE_CHAR) == 5,
               "whole string", variant);
        // ... also when its flush fails for lack of room.
        inleft = 3;
        outleft = 2;
        expect(m.iconvstr("x\xc3\x8a", &inleft, out.data(), &outleft, 0) == failed && errno == E2BIG,
               "whole string without room for the held letter", variant);
    }
    dlclose(m.lib);
}

}  // namespace

int main() {
    exercise("glyphswap", true);
    exercise("none", false);
    return failures == 0 ? 0 : 1;
}
