// The route of the module's own encodings (their operations inlined, plain
// runs) against the route through the descriptors: random inputs of both
// module pairs, cut into random calls with random output rooms, resets and
// changes of the behaviour word, must give the same result, errno, bytes,
// pointers and held characters after every call.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UTF-8.h"
#include "generic_iconv/conversion_loop.h"
#include "helpers/route_compare.h"
#include "helpers/split_convert.h"

using hktest::module_pair;

namespace {

// Pieces of text that take every path of a conversion: plain characters,
// characters without a form, the letter-plus-mark sequences and their parts,
// hex escapes whole, broken and cut off, invalid and cut-off sequences, NUL.
const std::vector<std::string> utf8_pieces = {
    "A", "abc ", std::string(1, '\0'), "\n",
    "\xE4\xB8\x80",          // U+4E00, A4 40
    "\xE4\xB8\xAD",          // U+4E2D
    "\xE4\x8F\xB0",          // U+43F0, HKSCS 87 40
    "\xF0\xA0\x80\xA1",      // U+20021, 9C 71
    "\xE2\x95\x90",          // U+2550, two rows
    "\xEF\xBF\xBD",          // U+FFFD, seven rows
    "\xC3\xA4", "\xE2\x82\xAC", "\xC2\x87", "\xC2\xA0", "\xF0\x9F\x98\x80",  // no form
    "\xED\xA0\x80",          // a surrogate value
    "\xC3\x8A", "\xC3\xAA",  // Ê, ê
    "\xCC\x84", "\xCC\x8C",  // combining macron, caron
    "\xC3\x97",              // U+00D7, between the letters that begin sequences
    "NI--41", "IL--FF", "NI--c3", "NI-", "IL-", "NI--4G",
    "\xFF", "\xC3", "\xE4\xB8", "\xC0\xAF", "\xF8\x88\x80\x80\x80",
};

const std::vector<std::string> big5_pieces = {
    "A", "abc ", std::string(1, '\0'), "\n",
    "\xA4\x40", "\xA4\xA1", "\xFE\xFE", "\x87\x40", "\x9C\x71", "\xF9\xF9", "\xA2\xA4", "\xA1\xC3",
    "\x88\x62", "\x88\x64", "\x88\xA3", "\x88\xA5", "\x88\x66", "\x88\xA7",  // composed, letters
    "\x81\x40", "\xA3\xE1",  // codes without a row
    "NI--A4", "IL--FF", "NI-", "NI--4G",
    "\x80", "\xFF", "\xA4\x30", "\xA4",
};

// The UTF-8 pieces as UCS-4 values where they are characters, and values
// that UCS-4 alone has: no character, a value cut off.
std::vector<std::string> ucs4_pieces_of(const std::vector<std::string>& utf8) {
    auto word = [](uint32_t v) {
        std::string s(4, '\0');
        std::memcpy(s.data(), &v, 4);
        return s;
    };
    std::vector<std::string> out;
    for (const std::string& piece : utf8) {
        generic_iconv_state st{};
        std::string values;
        size_t at = 0;
        while (at < piece.size()) {
            uint32_t v = 0;
            const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
            const size_t n = hkconv::read_utf8_char(&st, bytes + at, piece.size() - at, &v);
            if (st._errno != 0) break;
            values += word(v);
            at += n;
        }
        if (at == piece.size()) out.push_back(values);
    }
    out.push_back(word(0x80000000u));
    out.push_back(word(0xFFFFFFFFu));
    out.push_back(word(0x4E00).substr(0, 3));
    out.push_back(word(0x41).substr(0, 1));
    return out;
}

const std::vector<std::string> ucs4_pieces = ucs4_pieces_of(utf8_pieces);

constexpr unsigned flag_bits[] = {
    GEN_SKIP_NUL,          GEN_ILLEGAL_REPLACE_CHAR, GEN_ILLEGAL_DISCARD,
    GEN_ILLEGAL_REPLACE_HEX, GEN_ILLEGAL_RESTORE_HEX, GEN_NON_ID_DISCARD,
    GEN_NON_ID_REPLACE_HEX, GEN_NON_ID_RESTORE_HEX,  GEN_NON_ID_TRANSLIT,
    GEN_NON_ID_STOP,
};

unsigned random_flags(std::mt19937& rng) {
    unsigned flags = 0;
    for (unsigned bit : flag_bits)
        if (rng() % 4 == 0) flags |= bit;
    return flags;
}

hktest::route_plan random_plan(module_pair pair, std::mt19937& rng) {
    const auto& pieces = pair == module_pair::utf8_to_big5hk   ? utf8_pieces
                         : pair == module_pair::ucs4_to_big5hk ? ucs4_pieces
                                                               : big5_pieces;
    hktest::route_plan p;
    p.pair = pair;
    p.calls.flags = static_cast<int>(random_flags(rng));
    p.string_mode = rng() % 5 == 0;
    const size_t n = rng() % 24;
    for (size_t i = 0; i < n; ++i) {
        // Repeats make runs long enough for whole windows of plain characters.
        const std::string& piece = pieces[rng() % pieces.size()];
        for (size_t k = rng() % 3 == 0 ? rng() % 12 + 1 : 1; k > 0; --k) p.text += piece;
    }
    for (size_t i = rng() % 5; i > 0; --i) {
        p.calls.pieces.push_back(rng() % 16 + 1);
        hktest::call_step s;
        s.room = rng() % 3 == 0 ? hktest::AMPLE : rng() % 13;
        if (rng() % 8 == 0) s.then = hktest::then_do::reset;
        if (rng() % 12 == 0) s.new_flags = static_cast<int>(random_flags(rng));
        p.calls.calls.push_back(s);
    }
    return p;
}

const char* name_of(module_pair pair) {
    switch (pair) {
    case module_pair::utf8_to_big5hk: return "Utf8ToBig5hk";
    case module_pair::big5hk_to_utf8: return "Big5hkToUtf8";
    case module_pair::ucs4_to_big5hk: return "Ucs4ToBig5hk";
    case module_pair::big5hk_to_ucs4: return "Big5hkToUcs4";
    }
    return "";
}

class Routes : public testing::TestWithParam<module_pair> {};

// The comparison means something only if the copies really take the loop
// that other pairs of encodings take.
TEST_P(Routes, CopiesOfTheDescriptorsTakeTheDescriptorRoute) {
    generic_iconv_state* own = hktest::open_pair(GetParam(), false, 0);
    generic_iconv_state* copies = hktest::open_pair(GetParam(), true, 0);
    generic_iconv_state other{};
    other.from_enc = &utf8_desc;
    other.to_enc = &utf8_desc;
    EXPECT_NE(hkconv::conversion_route(own), hkconv::conversion_route(copies));
    EXPECT_EQ(hkconv::conversion_route(copies), hkconv::conversion_route(&other));
    _icv_close(own);
    _icv_close(copies);
}

TEST_P(Routes, AgreeOnRandomInputsSplitsAndRooms) {
    std::mt19937 rng(20261221u + static_cast<unsigned>(GetParam()));
    for (int i = 0; i < 10000; ++i) {
        const hktest::route_plan p = random_plan(GetParam(), rng);
        const std::string difference = hktest::compare_routes(p);
        ASSERT_EQ(difference, "") << "case " << i << ", flags 0x" << std::hex << p.calls.flags
                                  << (p.string_mode ? ", string mode" : "") << ", text ["
                                  << hktest::hex(p.text) << "]";
    }
}

// Restoring escapes, the plain runs and blocks stop only where an escape
// may begin. Whole escapes, prefixes of every length, bad digits, lower
// case and a letter of one kind inside the other are put at the start and
// at every place around the first two 64-byte block ends, in plain text whose Big5 form has trail bytes
// that are the escapes' letters, and the calls are cut inside and around
// them, with rooms that end there; both kinds asked for, or one.
struct escape_place_case {
    module_pair pair;
    std::string filler;  // plain text, repeated
};

class RestoringRoutes : public testing::TestWithParam<escape_place_case> {};

TEST_P(RestoringRoutes, AgreeOnEscapesAtEveryPlaceAroundBlocksCallsAndRooms) {
    const escape_place_case& c = GetParam();
    const std::string escapes[] = {"NI--41", "IL--FF", "N",     "NI",     "NI-",
                                   "NI--",   "NI--4",  "NI--4G", "ni--41", "NI--c3",
                                   "I",      "IL-",    "NIL--41", "NNI--41", "NI--NI--A4"};
    std::string plain;
    while (plain.size() < 200) plain += c.filler;
    const unsigned kinds[] = {GEN_NON_ID_RESTORE_HEX, GEN_ILLEGAL_RESTORE_HEX,
                              GEN_NON_ID_RESTORE_HEX | GEN_ILLEGAL_RESTORE_HEX};
    // Places at the start and on both sides of the first two block ends.
    std::vector<size_t> places;
    for (size_t place = 0; place <= 137; ++place)
        if (place <= 8 || (place >= 55 && place <= 73) || place >= 119) places.push_back(place);
    for (const std::string& escape : escapes) {
        for (const size_t place : places) {
            for (const bool at_end : {false, true}) {
                hktest::route_plan p;
                p.pair = c.pair;
                p.text = plain.substr(0, place) + escape + (at_end ? "" : plain.substr(0, 70));
                for (const unsigned kind : kinds) {
                    p.calls = {};
                    p.calls.flags = static_cast<int>(kind);
                    // One call; a call that ends at each byte of the escape;
                    // rooms that end just before it.
                    std::vector<hktest::call_plan> plans(1, p.calls);
                    for (size_t cut = place; cut <= place + escape.size(); ++cut) {
                        hktest::call_plan split = p.calls;
                        split.pieces = {cut, p.text.size()};
                        plans.push_back(split);
                    }
                    for (const size_t room : {place, place + 1, place / 2 + 1}) {
                        hktest::call_plan tight = p.calls;
                        tight.calls = {hktest::call_step{room}, hktest::call_step{3}};
                        plans.push_back(tight);
                    }
                    for (const hktest::call_plan& plan : plans) {
                        p.calls = plan;
                        const std::string difference = hktest::compare_routes(p);
                        ASSERT_EQ(difference, "")
                            << "escape " << escape << " at " << place << (at_end ? " (end)" : "")
                            << ", flags 0x" << std::hex << kind << ", text ["
                            << hktest::hex(p.text) << "]";
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, RestoringRoutes,
    testing::Values(
        // ASCII, Big5 and HKSCS characters, and letters that may begin a
        // sequence, alone and composed.
        escape_place_case{module_pair::utf8_to_big5hk,
                          "ab \xE4\xB8\x80\xE4\x8F\xB0x\xC3\x8A" "c\xC3\xAA\xCC\x84\xF0\xA0\x80\xA1"},
        // Codes whose trail bytes are 'N' and 'I' (A4 4E, A4 49), and one
        // that is a composed letter.
        escape_place_case{module_pair::big5hk_to_utf8,
                          "ab \xA4\x4E\xA4\x49x\xA4\x40\x88\x62" "c\xA4\x4E" "I"}),
    [](const auto& p) { return std::string(name_of(p.param.pair)); });

INSTANTIATE_TEST_SUITE_P(Pairs, Routes,
                         testing::Values(module_pair::utf8_to_big5hk, module_pair::big5hk_to_utf8,
                                         module_pair::ucs4_to_big5hk, module_pair::big5hk_to_ucs4),
                         [](const auto& p) { return std::string(name_of(p.param)); });

}  // namespace
