// The zh_HK.BIG5HK dense wide-character code, in both directions. Pure
// arithmetic on the shape of a code: a lead byte 0x81-0xFE and a trail byte
// 0x40-0x7E or 0xA1-0xFE; whether a character is assigned there is not
// asked. Results follow the host's mbtowc/wctomb convention: 0 for a null
// byte pointer (no shift states), -1 for failure, errno EILSEQ only for an
// invalid byte sequence.
#include "modules/zh_HK.BIG5HK.h"

#include <cerrno>

namespace {
constexpr int TRAILS_PER_LEAD = 157;
constexpr int FIRST_DENSE = 0x100;
constexpr int LAST_DENSE = 0x4E45;
constexpr int FIRST_LEAD = 0x81;
// The trail index of the second range continues after the 63 of the first.
constexpr int SECOND_TRAIL_OFFSET = 0x62;
}  // namespace

extern "C" int __mbtowc_dense_big5hk(void* /*unused*/, wchar_t* pwc, const char* s, size_t n) {
    if (s == nullptr) return 0;
    if (n == 0) return -1;
    const auto* b = reinterpret_cast<const unsigned char*>(s);
    if (b[0] <= 0x7F) {
        if (pwc != nullptr) *pwc = b[0];
        return b[0] != 0 ? 1 : 0;
    }
    if (b[0] == 0x80 || b[0] == 0xFF) {
        errno = EILSEQ;
        return -1;
    }
    if (n < 2) return -1;  // incomplete: errno untouched
    int value;
    if (b[1] >= 0x40 && b[1] <= 0x7E) {
        value = b[0] * TRAILS_PER_LEAD + b[1] - 20061;
    } else if (b[1] >= 0xA1 && b[1] <= 0xFE) {
        value = b[0] * TRAILS_PER_LEAD + b[1] - 20095;
    } else {
        errno = EILSEQ;
        return -1;
    }
    if (pwc != nullptr) *pwc = value;
    return 2;
}

extern "C" int __wctomb_dense_big5hk(void* /*unused*/, char* s, wchar_t wc) {
    if (s == nullptr) return 0;
    if (wc >= 0 && wc <= 0x7F) {
        s[0] = static_cast<char>(wc);
        return 1;
    }
    if (wc < FIRST_DENSE || wc > LAST_DENSE) return -1;
    const int i = wc - FIRST_DENSE;
    const int t = i % TRAILS_PER_LEAD;
    s[0] = static_cast<char>(FIRST_LEAD + i / TRAILS_PER_LEAD);
    s[1] = static_cast<char>(t <= 62 ? 0x40 + t : SECOND_TRAIL_OFFSET + t);
    return 2;
}
