// The zh_HK.BIG5HK dense wide-character code, in both directions. Pure
// arithmetic on the shape of a code: a lead byte 0x81-0xFE and a trail byte
// 0x40-0x7E or 0xA1-0xFE; whether a character is assigned there is not
// asked. Results follow the host's mbtowc/wctomb convention: 0 for a null
// byte pointer (no shift states), -1 for failure, errno EILSEQ only for an
// invalid byte sequence.
#include "encodings/BIG5-HKSCS2008_dense.h"

#include <cerrno>

#include "encodings/BIG5-HKSCS2008_bytes.h"

namespace {
using namespace big5_bytes;
constexpr int FIRST_DENSE = 0x100;
constexpr int LAST_DENSE =
    FIRST_DENSE + static_cast<int>((LAST_LEAD - FIRST_LEAD + 1) * TRAILS_PER_LEAD) - 1;
static_assert(LAST_DENSE == 0x4E45);
}  // namespace

extern "C" int __mbtowc_dense_big5hk(void* /*unused*/, wchar_t* pwc, const char* s, size_t n) {
    if (s == nullptr) return 0;
    if (n == 0) return -1;
    const auto* b = reinterpret_cast<const unsigned char*>(s);
    if (b[0] <= 0x7F) {
        if (pwc != nullptr) *pwc = b[0];
        return b[0] != 0 ? 1 : 0;
    }
    if (!is_lead(b[0])) {
        errno = EILSEQ;
        return -1;
    }
    if (n < 2) return -1;  // incomplete: errno untouched
    if (!is_trail(b[1])) {
        errno = EILSEQ;
        return -1;
    }
    const int value = FIRST_DENSE + static_cast<int>((b[0] - FIRST_LEAD) * TRAILS_PER_LEAD +
                                                     trail_index(b[1]));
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
    const auto i = static_cast<unsigned>(wc - FIRST_DENSE);
    s[0] = static_cast<char>(FIRST_LEAD + i / TRAILS_PER_LEAD);
    s[1] = static_cast<char>(trail_at(i % TRAILS_PER_LEAD));
    return 2;
}
