// The BIG5-HKSCS to UTF-8 module, as the host loads it, reads every byte
// pair and every single byte as the reader's rules and the sorted table
// big5hk2008_unicode_tab say: whole, cut between the bytes, with little
// output room, and in one long input cut into many calls. The module reads
// double-byte codes in runs from a direct table; this shows that the table
// and the runs change nothing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "encodings/BIG5-HKSCS2008.h"
#include "helpers/split_convert.h"

namespace {

const std::string reverse_path =
    std::string(HKCONV_BINARY_DIR) + "/lib/iconv/BIG5-HKSCS2008%UTF-8.so";

bool is_lead(unsigned char b) { return b >= 0x81 && b <= 0xFE; }
bool is_trail(unsigned char b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE); }

// The two-character sequences of the four composed characters.
struct composed {
    uint32_t code;
    uint32_t base;
    uint32_t mark;
};
constexpr composed composed_codes[] = {
    {0x8862, 0x00CA, 0x0304},
    {0x8864, 0x00CA, 0x030C},
    {0x88A3, 0x00EA, 0x0304},
    {0x88A5, 0x00EA, 0x030C},
};

// The module loaded from its file, with its entry points and its own copy
// of the sorted table.
struct reverse_module {
    void* lib = dlopen(reverse_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    hktest::entry_points ep{};
    const code_pair* table = nullptr;

    reverse_module() {
        if (lib == nullptr) return;
        ep.open_attr = reinterpret_cast<decltype(ep.open_attr)>(dlsym(lib, "_icv_open_attr"));
        ep.iconv = reinterpret_cast<decltype(ep.iconv)>(dlsym(lib, "_icv_iconv"));
        ep.close = reinterpret_cast<decltype(ep.close)>(dlsym(lib, "_icv_close"));
        table = static_cast<const code_pair*>(dlsym(lib, "big5hk2008_unicode_tab"));
    }
    ~reverse_module() {
        if (lib) dlclose(lib);
    }
    reverse_module(const reverse_module&) = delete;
    reverse_module& operator=(const reverse_module&) = delete;
};

reverse_module& module() {
    static reverse_module m;
    return m;
}

// What the conversion of `in` must give, read a character at a time by the
// reader's rules, each double-byte code looked up in the sorted table.
// Without `hex` the reading stops at the first illegal input; with it,
// each byte of an illegal sequence becomes "IL--XX" and reading goes on.
hktest::outcome expected_reading(const std::string& in, bool hex) {
    const code_pair* table = module().table;
    hktest::outcome o;
    size_t pos = 0;
    auto illegal = [&](size_t len) {
        if (!hex) {
            o.status = EILSEQ;
            o.stopped_at = pos;
            return false;
        }
        for (size_t i = 0; i < len; ++i) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "IL--%02X", static_cast<unsigned char>(in[pos + i]));
            o.out += escape;
        }
        pos += len;
        return true;
    };
    while (pos < in.size()) {
        const auto lead = static_cast<unsigned char>(in[pos]);
        if (lead < 0x80) {
            o.out += in[pos++];
            continue;
        }
        if (!is_lead(lead)) {
            if (!illegal(1)) return o;
            continue;
        }
        if (pos + 1 == in.size()) {  // cut off: never replaced by a converting call
            o.status = EINVAL;
            o.stopped_at = pos;
            return o;
        }
        const auto trail = static_cast<unsigned char>(in[pos + 1]);
        if (!is_trail(trail)) {
            if (!illegal(2)) return o;
            continue;
        }
        const uint32_t code = lead * 256u + trail;
        bool was_composed = false;
        for (const composed& c : composed_codes) {
            if (c.code != code) continue;
            o.out += hktest::utf8(c.base) + hktest::utf8(c.mark);
            was_composed = true;
        }
        if (!was_composed) {
            const int row = hkconv::binsearch(code, table, UNICODE_BIG5HK2008_ROWS);
            if (row < 0) {
                if (!illegal(2)) return o;
                continue;
            }
            o.out += hktest::utf8(table[row].value);
        }
        pos += 2;
    }
    return o;
}

constexpr int flag_sets[] = {0, GEN_ILLEGAL_REPLACE_HEX};

// What a caller sees of a reading: its bytes, where and why it stopped, and
// its count, which stays 0: every Big5 character has a UTF-8 form.
auto seen(const hktest::outcome& o) {
    return std::tuple(hktest::hex(o.out), o.status, o.stopped_at, o.count);
}

TEST(ReverseEveryCode, ModuleAndItsSortedTableAreLoaded) {
    ASSERT_NE(module().lib, nullptr) << dlerror();
    ASSERT_NE(module().table, nullptr);
    EXPECT_EQ(module().table[0].key, 0x8740u);
    EXPECT_EQ(module().table[UNICODE_BIG5HK2008_ROWS - 1].key, 0xFEFEu);
}

// Each case: sixteen lead bytes from the case's own on, each with every
// second byte.
class EveryPair : public ::testing::TestWithParam<unsigned> {};

TEST_P(EveryPair, ReadsAsTheSortedTableWholeCutAndWithLittleRoom) {
    ASSERT_NE(module().table, nullptr);
    const hktest::entry_points& ep = module().ep;
    unsigned failures = 0;
    for (unsigned lead = GetParam(); lead < GetParam() + 16; ++lead) {
        for (unsigned trail = 0; trail < 256; ++trail) {
            const std::string pair{static_cast<char>(lead), static_cast<char>(trail)};
            for (const int flags : flag_sets) {
                const bool hex = flags != 0;
                // Alone, and inside ASCII, where a run carries it.
                for (const std::string& in : {pair, "x" + pair + "yz"}) {
                    const hktest::outcome want = expected_reading(in, hex);
                    const hktest::outcome whole = hktest::convert_whole(ep, flags, in);
                    EXPECT_EQ(seen(whole), seen(want)) << hktest::hex(in) << " flags " << flags;
                    failures += seen(whole) != seen(want);
                }
                const hktest::outcome want = expected_reading(pair, hex);
                for (const size_t room : {size_t{1}, size_t{3}}) {
                    const hktest::outcome cut = hktest::convert_pieces(ep, flags, pair, {1}, room);
                    EXPECT_EQ(seen(cut), seen(want)) << hktest::hex(pair) << " cut, room " << room;
                    failures += seen(cut) != seen(want);
                }
            }
            ASSERT_LT(failures, 20u) << "giving up after many differences";
        }
    }
}

TEST(ReverseEveryCode, EverySingleByteAloneAndAmongAscii) {
    ASSERT_NE(module().table, nullptr);
    for (unsigned b = 0; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        for (const int flags : flag_sets) {
            for (const std::string& in : {byte, "ab" + byte, byte + "A"}) {
                EXPECT_EQ(seen(hktest::convert_whole(module().ep, flags, in)),
                          seen(expected_reading(in, flags != 0)))
                    << hktest::hex(in) << " flags " << flags;
                EXPECT_EQ(hktest::check_split_invariance(module().ep, flags, in), "");
            }
        }
    }
}

// The pairs of the case one after the other, short and long stretches of
// ASCII between some of them, so that runs long enough to be read a block
// at a time meet every kind of code; whole, cut into calls of many sizes,
// and given little output room.
TEST_P(EveryPair, AllInOneInputCutIntoManyCalls) {
    ASSERT_NE(module().table, nullptr);
    std::string in;
    for (unsigned code = GetParam() * 256; code < (GetParam() + 16) * 256; ++code) {
        in += static_cast<char>(code >> 8);
        in += static_cast<char>(code & 0xFF);
        if (code % 7 == 0) in += "ascii";
        if (code % 97 == 0) in += "a longer stretch of ASCII";
    }
    const hktest::outcome want = expected_reading(in, true);
    EXPECT_EQ(seen(hktest::convert_whole(module().ep, GEN_ILLEGAL_REPLACE_HEX, in)), seen(want));
    for (const size_t step : {size_t{1}, size_t{3}, size_t{64}, size_t{4093}}) {
        std::vector<size_t> cuts;
        for (size_t at = step; at < in.size(); at += step) cuts.push_back(at);
        for (const size_t room : {size_t{5}, size_t{4096}}) {
            EXPECT_EQ(
                seen(hktest::convert_pieces(module().ep, GEN_ILLEGAL_REPLACE_HEX, in, cuts, room)),
                seen(want))
                << "cut every " << step << " bytes, room " << room;
        }
    }
}

// The run stores some characters wider than they are and lets the next
// one cover the spare bytes; where a call returns, nothing beyond what it
// reports may have been written. Stretches of codes of every kind and
// length, ending every way a run ends, with enough ASCII on both sides for
// the run to take them without checking room or the input's end.
TEST(ReverseEveryCode, WritesNothingBeyondWhatItReports) {
    ASSERT_NE(module().table, nullptr);
    const std::string codes[] = {
        "\x88\x66",          // U+00CA, two UTF-8 bytes
        "\xA4\x40",          // U+4E00, three
        "\x9C\x71",          // U+20021, four
    };
    const std::string endings[] = {
        "z",                 // ASCII
        "\x81\x40",          // a code without a row: the call stops there
        "\xA4\x30",          // a bad trail byte: the call stops there
        "\x88\x62",          // a composed character, for the character step
    };
    const std::string ascii(20, 'a');
    void* h = module().ep.open_attr(0, nullptr);
    ASSERT_NE(h, reinterpret_cast<void*>(-1));
    for (size_t length = 1; length <= 6; ++length) {
        for (size_t first = 0; first < 3; ++first) {
            std::string stretch;
            for (size_t i = 0; i < length; ++i) stretch += codes[(first + i * (i + 1) / 2) % 3];
            for (const std::string& ending : endings) {
                const std::string in = ascii + stretch + ending + ascii;
                char buf[256];
                std::memset(buf, 0x55, sizeof buf);
                const char* inp = in.data();
                size_t inleft = in.size();
                char* out = buf;
                size_t outleft = sizeof buf;
                module().ep.iconv(h, &inp, &inleft, &out, &outleft);
                for (const char* p = out; p < buf + sizeof buf; ++p)
                    ASSERT_EQ(static_cast<unsigned char>(*p), 0x55)
                        << hktest::hex(in) << ": byte " << (p - out) << " past the output";
                module().ep.iconv(h, nullptr, nullptr, nullptr, nullptr);
            }
        }
    }
    module().ep.close(h);
}

INSTANTIATE_TEST_SUITE_P(LeadBytes, EveryPair, ::testing::Range(0u, 256u, 16u),
                         [](const auto& p) {
                             char name[16];
                             std::snprintf(name, sizeof name, "lead_%02X_to_%02X", p.param,
                                           p.param + 15);
                             return std::string(name);
                         });

}  // namespace
