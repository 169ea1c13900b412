/*
 * Shows bytes as uppercase hex pairs, so the two bytes of "A\n" give "41 0A".
 */
#include "tests/helpers/bytes.h"

#include <cstdio>

namespace hktest {

std::string hex(std::string_view bytes) {
    std::string s;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        s += buf;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

}  // namespace hktest
