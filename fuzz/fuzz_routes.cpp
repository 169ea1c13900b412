// Routes target: converts the same input, cut into the same calls with the
// same output rooms, through the route of the module's own encodings
// (their operations inlined, plain runs) and through the descriptors, for
// either module pair, and requires the same result, errno, bytes, pointers
// and held characters after every call (tests/helpers/route_compare.h).
// Where the steps only cut the input and set rooms (no reset, no new
// behaviour word) and the conversion is not a whole string, the calls must
// also give what one call with ample room gives: the same bytes, status,
// stopping place and count (the UCS-4 pairs have no stream target of their
// own).
//
// Input layout:
//   byte  0    bit 0: BIG5-HKSCS to UTF-8 (else UTF-8 to BIG5-HKSCS);
//              bit 1: string mode, as _icv_iconvstr converts;
//              bit 2: UCS-4 in place of UTF-8 (the pairs of the module
//              for glibc's iconv)
//   bytes 1-2  behaviour word (little-endian)
//   byte  3    number of steps k
//   3k bytes   the steps (a, b, c), used in turn, cycling:
//                a & 0x3F  a piece of input: the pieces are given in turn
//                          whenever the calls need more (0 counts as 1)
//                b & 0x1F  output room of the call (31: ample)
//                b & 0x20  then a reset with an output buffer of that room
//                b & 0x40  then the behaviour word c << 8 | a >> 6
//   the rest   the text converted
// With no steps the text is converted in one call with ample room.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_engine.h"
#include "tests/helpers/route_compare.h"

namespace {

hktest::route_plan parse(const uint8_t* data, size_t size) {
    hktest::route_plan p;
    if (size < 4) {
        p.text.assign(reinterpret_cast<const char*>(data), size);
        return p;
    }
    using hktest::module_pair;
    const bool ucs4 = (data[0] & 4) != 0;
    if (data[0] & 1)
        p.pair = ucs4 ? module_pair::big5hk_to_ucs4 : module_pair::big5hk_to_utf8;
    else
        p.pair = ucs4 ? module_pair::ucs4_to_big5hk : module_pair::utf8_to_big5hk;
    p.string_mode = (data[0] & 2) != 0;
    p.calls.flags = data[1] | data[2] << 8;
    size_t k = data[3];
    size_t pos = 4;
    for (; k > 0 && pos + 3 <= size; --k, pos += 3) {
        const uint8_t a = data[pos];
        const uint8_t b = data[pos + 1];
        const uint8_t c = data[pos + 2];
        p.calls.pieces.push_back(a & 0x3F ? a & 0x3F : 1);
        hktest::call_step s;
        s.room = (b & 0x1F) == 0x1F ? hktest::AMPLE : b & 0x1F;
        if (b & 0x20) s.then = hktest::then_do::reset;
        if (b & 0x40) s.new_flags = c << 8 | a >> 6;
        p.calls.calls.push_back(s);
    }
    p.text.assign(reinterpret_cast<const char*>(data) + pos, size - pos);
    return p;
}

// Whether the calls of a plan may be held to what one call gives.
bool only_cuts(const hktest::route_plan& p) {
    if (p.string_mode) return false;
    for (const hktest::call_step& s : p.calls.calls)
        if (s.then != hktest::then_do::nothing || s.new_flags >= 0) return false;
    return true;
}

}  // namespace

void hkfuzz::check_input(const uint8_t* data, size_t size) {
    const hktest::route_plan p = parse(data, size);
    const std::string difference = hktest::compare_routes(p);
    FUZZ_CHECK(difference.empty(), difference + "; text [" + hkfuzz::hex(p.text) + "]");
    if (!only_cuts(p)) return;
    const std::string split = hktest::compare_with_one_call(p.pair, p.calls, p.text);
    FUZZ_CHECK(split.empty(), split + "; flags " + std::to_string(p.calls.flags) + ", text [" +
                                  hkfuzz::hex(p.text) + "]");
}
