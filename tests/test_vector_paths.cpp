// Every table of vector operations converts exactly as the portable one:
// the same bytes, counts, status and stopping place, over random mixtures
// of every class of character and every invalid shape, whole, split into
// calls at every place and with every output room, and in string mode.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "encodings/BIG5-HKSCS2008.h"
#include "helpers/route_compare.h"
#include "helpers/split_convert.h"
#include "helpers/vector_paths.h"
#include "simd/big5.h"
#include "simd/big5_paths.h"

using namespace hkconv;

namespace {

const hktest::entry_points engine = hktest::static_engine();

// Two paths given the same calls must agree on everything a caller sees.
testing::AssertionResult same(const hktest::outcome& got, const hktest::outcome& want) {
    if (got.out == want.out && got.count == want.count && got.status == want.status &&
        got.stopped_at == want.stopped_at && got.failed_calls == want.failed_calls)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << got << ", want " << want;
}

// Texts that are runs of random pieces, each piece of one class.
class pieces_mixture {
public:
    explicit pieces_mixture(uint32_t seed) : x_(seed * 2654435761u + 1) {}
    virtual ~pieces_mixture() = default;

    std::string text(size_t pieces) {
        std::string s;
        for (size_t i = 0; i < pieces; ++i) s += piece();
        return s;
    }

protected:
    uint32_t next(uint32_t n) {
        x_ = x_ * 1103515245u + 12345u;
        return (x_ >> 8) % n;
    }

private:
    virtual std::string piece() = 0;
    uint32_t x_;
};

// Pieces of UTF-8.
class mixture : public pieces_mixture {
public:
    using pieces_mixture::pieces_mixture;

private:
    // A code point with a row, of the given UTF-8 length.
    uint32_t mapped(size_t len) {
        for (;;) {
            const uint32_t cp = unicode_big5hk2008_tab[next(UNICODE_BIG5HK2008_ROWS)].key;
            const size_t l = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
            if (l == len && (cp < 0xF325 || cp > 0xF346)) return cp;
        }
    }
    std::string piece() override {
        static const char* const invalid[] = {
            "\x80", "\xBF", "\xFF", "\xFE", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF",
            "\xF0\x80\x80\x80", "\xED\xA0\x80", "\xF8\x88\x80\x80\x80", "\xFC\x84\x80\x80\x80\x80",
            "\xE4\xB8", "\xC3", "\xF0\xA0\x80", "\xE4\x41", "\xC3\xC3\xA9",
            // longer forms of characters that have codes (U+00A7, U+4E00), and
            // past the last code point
            "\xE0\x82\xA7", "\xF0\x84\xB8\x80", "\xF4\x90\x80\x80"};
        static const uint32_t unmapped[] = {0x80, 0xA1, 0x304, 0x30C, 0x2027, 0xFF5E, 0xFFFF,
                                            0xD7FF, 0xE000, 0x1F600, 0x10FFFF};
        static const uint32_t repeated[] = {0x2550, 0x255E, 0x2561, 0x256A, 0x256D,
                                            0x256E, 0x256F, 0x2570, 0xFFFD};
        switch (next(16)) {
        case 0: case 1: case 2: {  // ASCII, now and then a long run
            std::string s;
            const uint32_t n = next(8) == 0 ? 16 + next(40) : 1 + next(6);
            for (uint32_t i = 0; i < n; ++i) s += static_cast<char>(0x20 + next(0x5F));
            return s;
        }
        case 3: return std::string(1, "\t\n\r\0"[next(4)]);
        case 4: case 5: case 6: case 7: {  // three-byte characters, now and then a long run
            std::string s;
            const uint32_t n = next(6) == 0 ? 8 + next(16) : 1 + next(4);
            for (uint32_t i = 0; i < n; ++i) s += hktest::utf8(mapped(3));
            return s;
        }
        case 8: return hktest::utf8(mapped(2));
        case 9: return hktest::utf8(mapped(4));
        case 10: return hktest::utf8(repeated[next(9)]);
        case 11: return hktest::utf8(unmapped[next(11)]);
        case 12:  // a composition letter, alone or with a mark that composes or not
            return hktest::utf8(next(2) ? 0xCA : 0xEA) +
                   (next(3) ? hktest::utf8(next(2) ? 0x304 : 0x30C) : "");
        case 13: return hktest::utf8(next(2) ? 0xC9 : 0xEB);  // next to the letters
        default: return invalid[next(std::size(invalid))];
        }
    }
};

const unsigned FLAG_SETS[] = {
    0,
    GEN_ILLEGAL_DISCARD,
    GEN_ILLEGAL_REPLACE_HEX | GEN_NON_ID_REPLACE_HEX,
    GEN_ILLEGAL_REPLACE_CHAR | GEN_NON_ID_DISCARD,
    GEN_ILLEGAL_DISCARD | GEN_NON_ID_RESTORE_HEX,
};

class VectorPaths : public testing::TestWithParam<hksimd::isa> {
protected:
    const big5_ops* ops = nullptr;
    hksimd::isa restore = hksimd::isa::portable;

    void SetUp() override {
        restore = big5_paths.active().path;
        ops = big5_paths.table_for(GetParam());
        if (ops == nullptr) GTEST_SKIP() << hktest::why_path_missing(big5_paths, GetParam());
    }
    void TearDown() override { big5_paths.force(hksimd::isa_name(restore)); }

    template <class Convert>
    auto on_path(hksimd::isa path, Convert convert) {
        big5_paths.force(hksimd::isa_name(path));
        return convert();
    }
};

// Long texts, so that windows and blocks fill: whole, and cut at random
// places with random output room.
TEST_P(VectorPaths, LongMixturesConvertAsThePortablePathDoes) {
    for (uint32_t seed = 0; seed < 60; ++seed) {
        const std::string text = mixture(seed).text(40 + seed * 4);
        mixture pick(seed + 1000);
        for (const unsigned flags : FLAG_SETS) {
            const int f = static_cast<int>(flags);
            const hktest::outcome want = on_path(hksimd::isa::portable, [&] {
                return hktest::convert_whole(engine, f, text);
            });
            const hktest::outcome whole =
                on_path(GetParam(), [&] { return hktest::convert_whole(engine, f, text); });
            ASSERT_TRUE(same(whole, want))
                << "seed " << seed << " flags " << flags << ": " << hktest::hex(text);
            // Three calls, each with little room or a little more.
            const std::vector<size_t> cuts = {text.size() / 3 + seed % 7, text.size() / 2 + 1};
            for (size_t room : {size_t{1}, size_t{2}, size_t{3}, size_t{16}, size_t{17},
                                size_t{31}, static_cast<size_t>(20 + seed)}) {
                auto pieces = [&] { return hktest::convert_pieces(engine, f, text, cuts, room); };
                ASSERT_TRUE(same(on_path(GetParam(), pieces), on_path(hksimd::isa::portable, pieces)))
                    << "seed " << seed << " flags " << flags << " room " << room << ": "
                    << hktest::hex(text);
            }
        }
    }
}

// Short texts cut into two calls at every place, with every output room.
TEST_P(VectorPaths, ShortMixturesSplitAnywayConvertAlike) {
    for (uint32_t seed = 0; seed < 24; ++seed) {
        const std::string text = mixture(seed + 500).text(6 + seed % 6);
        for (const unsigned flags : FLAG_SETS) {
            const int f = static_cast<int>(flags);
            const hktest::outcome want = on_path(hksimd::isa::portable, [&] {
                return hktest::convert_whole(engine, f, text);
            });
            big5_paths.force(hksimd::isa_name(GetParam()));
            EXPECT_TRUE(same(hktest::convert_whole(engine, f, text), want)) << hktest::hex(text);
            EXPECT_EQ(hktest::check_split_invariance(engine, f, text, 0), "")
                << "seed " << seed << " flags " << flags;
        }
    }
}

// The whole-string call: NUL ends the string unless skipped, a character
// cut off at the end is replaced or refused; with ample room and less.
TEST_P(VectorPaths, StringsConvertAsThePortablePathDoes) {
    struct result {
        size_t r;
        int err;
        std::string out;
        size_t inleft;
        bool operator==(const result&) const = default;
    };
    auto convert = [](const std::string& s, size_t room, int flags) {
        std::string out(room, '\0');
        size_t inleft = s.size();
        size_t outleft = room;
        errno = 0;
        const size_t r = _icv_iconvstr(s.data(), &inleft, out.data(), &outleft, flags);
        return result{r, r == static_cast<size_t>(-1) ? errno : 0, out.substr(0, room - outleft),
                      inleft};
    };
    for (uint32_t seed = 0; seed < 40; ++seed) {
        std::string text = mixture(seed + 2000).text(30 + seed);
        if (seed % 3 == 0) text += "\xE4\xB8";  // cut off at the end
        for (int flags = 0; flags < 4; ++flags) {
            for (size_t room : {text.size() * 24 + 64, text.size() / 2, size_t{17}}) {
                const result want = on_path(hksimd::isa::portable,
                                            [&] { return convert(text, room, flags); });
                const result got =
                    on_path(GetParam(), [&] { return convert(text, room, flags); });
                ASSERT_TRUE(got == want) << "seed " << seed << " flags " << flags << " room "
                                         << room << ": " << hktest::hex(text) << "\n got "
                                         << hktest::hex(got.out) << "\nwant "
                                         << hktest::hex(want.out);
            }
        }
    }
}

// Every row's key in long runs, in scattered order, now and then with
// ASCII or a character without a code between, so that runs go on long
// enough for every level of every search: whole, and cut inside.
TEST_P(VectorPaths, EveryRowInLongRunsConvertsAsThePortablePathDoes) {
    std::vector<uint32_t> keys;
    for (const code_pair& row : unicode_big5hk2008_tab)
        if (row.key != 0xCA && row.key != 0xEA) keys.push_back(row.key);  // letters that compose
    std::shuffle(keys.begin(), keys.end(), std::mt19937(29));
    std::string text;
    for (size_t i = 0; i < keys.size(); ++i) {
        text += hktest::utf8(keys[i]);
        if (i % 97 == 0) text += " ";
        if (i % 389 == 0) text += hktest::utf8(0x1F600 + static_cast<uint32_t>(i % 7));
    }
    for (const int flags : {0, static_cast<int>(GEN_NON_ID_DISCARD),
                            static_cast<int>(GEN_NON_ID_REPLACE_HEX)}) {
        for (const size_t cut : {text.size(), text.size() / 3 + 1}) {
            const std::string in = text.substr(0, cut);
            auto convert = [&] { return hktest::convert_whole(engine, flags, in); };
            ASSERT_TRUE(same(on_path(GetParam(), convert), on_path(hksimd::isa::portable, convert)))
                << "flags " << flags << ", " << cut << " bytes";
        }
    }
}

// A character of each length that begins near the end of a 64-byte block
// and ends in the next, followed by a block of ASCII alone or by more such
// characters, from every place near the block's end.
TEST_P(VectorPaths, CharactersAcrossBlockEndsConvertAsThePortablePathDoes) {
    const std::string characters[] = {hktest::utf8(0xA7), hktest::utf8(0x4E00),
                                      hktest::utf8(0x7EDF), hktest::utf8(0x20021)};
    const std::string ascii_block(70, 'a');
    for (const std::string& c : characters) {
        const std::string followers[] = {ascii_block, ascii_block + c + ascii_block,
                                         c + c + ascii_block, "\t0\n" + ascii_block + c};
        for (size_t at = 56; at < 64 + 8; ++at) {
            for (const std::string& after : followers) {
                // Ending there, or with more after it.
                const std::string text = std::string(at, 'x') + c + after;
                for (const std::string& whole : {text, text + std::string(at, 'y')}) {
                    for (const int flags : {0, static_cast<int>(GEN_NON_ID_REPLACE_HEX)}) {
                        const hktest::outcome want = on_path(hksimd::isa::portable, [&] {
                            return hktest::convert_whole(engine, flags, whole);
                        });
                        auto convert = [&] { return hktest::convert_whole(engine, flags, whole); };
                        const hktest::outcome got = on_path(GetParam(), convert);
                        ASSERT_TRUE(same(got, want)) << "at " << at << ": " << hktest::hex(whole);
                    }
                }
            }
        }
    }
}

// Chinese text of ASCII and three-byte characters alone, in whole blocks
// at every alignment of its characters to the blocks, with one thing that
// leaves that shape put at every place of its first two blocks: a
// character of two or four bytes, a letter that may compose, one of three
// bytes without a code, an overlong or surrogate form, a stray or missing
// continuation byte, NUL (which ends strings), or the text cut inside a
// character at the end; as a whole call, in pieces with little room, and
// as a string.
TEST_P(VectorPaths, ThreeByteTextWithOneOddCharacterConvertsAsThePortablePathDoes) {
    const std::string chinese[] = {hktest::utf8(0x4E2D), hktest::utf8(0x6587),
                                   hktest::utf8(0x5B57), hktest::utf8(0x9AD4)};
    std::string base;
    for (unsigned i = 0; base.size() < 4 * 64 + 16; ++i) {
        base += chinese[i % 4];
        if (i % 7 == 3) base += i % 2 ? " a" : "\n";
    }
    const std::string odd[] = {hktest::utf8(0xA7),    hktest::utf8(0x20021),
                               hktest::utf8(0xCA),    hktest::utf8(0xEA) + hktest::utf8(0x304),
                               hktest::utf8(0x2027),  hktest::utf8(0xFFFF),
                               "\xE0\x80\x80",        "\xE0\x9F\xBF",
                               "\xED\xA0\x80",        "\x80",
                               "\xE4\xB8",            "\xF4\x90\x80\x80",
                               std::string(1, '\0'),  ""};
    // Odd characters at each place, each text cut short too: inside its
    // last character, and where a block and its look-ahead just fit.
    std::vector<std::string> texts;
    for (size_t shift = 0; shift < 3; ++shift) {
        const std::string aligned = std::string(shift, 'x') + base;
        for (const std::string& o : odd) {
            for (size_t at = 0; at < 2 * 64 + 4; at += o.empty() ? 64 : 1) {
                const std::string text = aligned.substr(0, at) + o + aligned.substr(at);
                texts.push_back(text);
                texts.push_back(text.substr(0, text.size() - 1));
                if (at < 64) texts.push_back(text.substr(0, 64 + 3));
            }
        }
    }
    auto string_call = [](const std::string& s) {
        std::string out(s.size() * 2 + 8, '\0');
        size_t inleft = s.size();
        size_t outleft = out.size();
        const size_t r = _icv_iconvstr(s.data(), &inleft, out.data(), &outleft, 0);
        return std::to_string(r) + "/" + std::to_string(inleft) + ":" +
               out.substr(0, out.size() - outleft);
    };
    for (const std::string& text : texts) {
        for (const unsigned flags : FLAG_SETS) {
            const int f = static_cast<int>(flags);
            auto whole = [&] { return hktest::convert_whole(engine, f, text); };
            ASSERT_TRUE(same(on_path(GetParam(), whole), on_path(hksimd::isa::portable, whole)))
                << "flags " << flags << ": " << hktest::hex(text);
        }
        auto pieces = [&] {
            return hktest::convert_pieces(engine, GEN_NON_ID_REPLACE_HEX, text, {text.size() / 2},
                                          70);
        };
        ASSERT_TRUE(same(on_path(GetParam(), pieces), on_path(hksimd::isa::portable, pieces)))
            << hktest::hex(text);
        auto string = [&] { return string_call(text); };
        ASSERT_EQ(on_path(GetParam(), string), on_path(hksimd::isa::portable, string))
            << hktest::hex(text);
    }
}

// Long Chinese text whose blocks keep changing shape: mostly ASCII and
// three-byte characters, with as many leads a block as there are places
// for (none, 16, 17, 21), and every few blocks something of another shape
// near the block's end, so that blocks of the two kinds follow each other
// in both orders with a character carried across: characters of two and
// four bytes, a letter with and without its mark, characters of three
// bytes without a code (taken or not by the flags), overlong and
// surrogate forms, a character cut short, NUL; whole, and in pieces with rooms around a block's.
TEST_P(VectorPaths, ThreeByteTextChangingShapeConvertsAsThePortablePathDoes) {
    const std::string odd[] = {hktest::utf8(0xA7),   hktest::utf8(0x20021),
                               hktest::utf8(0xCA),   hktest::utf8(0xEA) + hktest::utf8(0x30C),
                               hktest::utf8(0xFFFF), hktest::utf8(0x2027),
                               "\xE0\x80\x80",       "\xED\xA0\x80",
                               "\xE4\xB8",            std::string(1, '\0')};
    // Runs of ASCII between characters: none, or a block's worth of leads
    // of 16, 17 or 21.
    const size_t ascii_between[] = {0, 1, 0, 16};
    for (uint32_t seed = 0; seed < 24; ++seed) {
        std::mt19937 pick(seed);
        std::string text;
        while (text.size() < 40 * 64) {
            const size_t block_end = (text.size() / 64 + 1) * 64;
            if (pick() % 3 == 0 && block_end - text.size() <= 4)
                text += odd[pick() % std::size(odd)];
            text += hktest::utf8(0x4E00 + pick() % 0x5000);
            const size_t spaces = ascii_between[(seed + text.size() / 256) % 4];
            if (spaces == 0 || pick() % 4 == 0) text += std::string(pick() % 2 ? spaces : 0, 'a');
        }
        for (const unsigned flags : FLAG_SETS) {
            const int f = static_cast<int>(flags);
            auto whole = [&] { return hktest::convert_whole(engine, f, text); };
            ASSERT_TRUE(same(on_path(GetParam(), whole), on_path(hksimd::isa::portable, whole)))
                << "seed " << seed << " flags " << flags << ": " << hktest::hex(text);
            for (size_t room : {size_t{64}, size_t{65}, size_t{66}, size_t{130}}) {
                auto pieces = [&] {
                    return hktest::convert_pieces(engine, f, text, {text.size() / 3 + seed}, room);
                };
                ASSERT_TRUE(same(on_path(GetParam(), pieces), on_path(hksimd::isa::portable, pieces)))
                    << "seed " << seed << " flags " << flags << " room " << room << ": "
                    << hktest::hex(text);
            }
        }
    }
}

// A letter that may compose, from every place near a block's end, followed
// by what makes it an ordinary character (ASCII, a character of two, three
// or four bytes, another letter) or a sequence (a mark), by a character cut
// off at the end of the input, or by nothing; after ASCII, and after enough
// characters of two bytes, or letters with and without marks, that its
// lead is in the second sixteen of the block's leads or the last of the
// first.
TEST_P(VectorPaths, LettersNearBlockEndsConvertAsThePortablePathDoes) {
    const std::string letters[] = {hktest::utf8(0xCA), hktest::utf8(0xEA)};
    const std::string followers[] = {"",
                                     "a",
                                     hktest::utf8(0x304),
                                     hktest::utf8(0x30C),
                                     hktest::utf8(0xA7),
                                     hktest::utf8(0xE9),
                                     hktest::utf8(0x4E00),
                                     hktest::utf8(0x20021),
                                     hktest::utf8(0xCA) + hktest::utf8(0x304),
                                     hktest::utf8(0xEA) + "b",
                                     "\xCC",
                                     "\xE4\xB8",
                                     "\xE0\x8C\x84"};  // U+0304 in a longer form
    // Before the letter: characters of two bytes, or letters with their
    // marks and letters alone, that many leads of them.
    const std::string two_bytes[] = {hktest::utf8(0xA7),
                                     hktest::utf8(0xCA) + hktest::utf8(0x304) +
                                         hktest::utf8(0xEA) + hktest::utf8(0x30C),
                                     hktest::utf8(0xEA) + hktest::utf8(0xCA) + "z"};
    std::vector<std::string> befores;
    for (const std::string& unit : two_bytes) {
        for (size_t leads : {0, 15, 16, 31}) {
            std::string b;
            while (b.size() < 2 * leads) b += unit;
            befores.push_back(b);
        }
    }
    for (const std::string& letter : letters) {
        for (const std::string& before : befores) {
            for (size_t at = 52; at < 64 + 8; ++at) {
                if (before.size() > at) continue;
                for (const std::string& after : followers) {
                    const std::string text =
                        std::string(at - before.size(), 'x') + before + letter + after;
                    for (const std::string& whole : {text, text + std::string(300, 'y')}) {
                        auto convert = [&] { return hktest::convert_whole(engine, 0, whole); };
                        const hktest::outcome want = on_path(hksimd::isa::portable, convert);
                        const hktest::outcome got = on_path(GetParam(), convert);
                        ASSERT_TRUE(same(got, want)) << "at " << at << ": " << hktest::hex(whole);
                        // And as the character step converts it, whole and
                        // (the short text) given a byte a call.
                        hktest::route_plan plan;
                        plan.text = whole;
                        ASSERT_EQ(hktest::compare_routes(plan), "") << hktest::hex(whole);
                        if (whole.size() != text.size()) continue;
                        plan.calls.pieces = {1};
                        ASSERT_EQ(hktest::compare_routes(plan), "") << hktest::hex(whole);
                    }
                }
            }
        }
    }
}

// Runs of Ê̄ê̌ pairs, which blocks write by their bytes, from every place in
// a block, so that pairs cross every block end (their marks among the bytes
// a block reads ahead) and the switch to held search keys after a few
// blocks; between two runs, a piece of every kind that can stand after a
// pair or after a letter: ASCII, marks that compose with nothing here,
// invalid bytes, a character without a form, NUL, a letter alone or before
// any of those, cut off, or before a mark cut off or in a longer form. With
// every behaviour word that touches them; whole, in calls cut inside a pair
// with little output room, and through the character step.
TEST_P(VectorPaths, PairRunsFromEveryPlaceConvertAsThePortablePathDoes) {
    const std::string E = hktest::utf8(0xCA);
    const std::string e = hktest::utf8(0xEA);
    const std::string macron = hktest::utf8(0x304);
    const std::string caron = hktest::utf8(0x30C);
    const std::string unit = E + macron + E + caron + e + macron + e + caron;
    auto pairs = [&](size_t n) {
        std::string s;
        while (s.size() < 4 * n) s += unit;
        return s.substr(0, 4 * n);
    };
    // The pieces of one to three bytes that do not end a block move the
    // pairs after them to each place of a block's grid, which blocks
    // taking up a run at its first letter would otherwise keep.
    const std::string between[] = {"",
                                   "a",
                                   "abc",
                                   hktest::utf8(0x4E00),
                                   hktest::utf8(0xA7),
                                   macron,
                                   hktest::utf8(0x301),
                                   hktest::utf8(0x306),
                                   "\x80",
                                   "\xC1\xBF",
                                   hktest::utf8(0x1F600),
                                   std::string(1, '\0'),
                                   e,
                                   E + e + caron,
                                   E + "\xC3",
                                   E + "\xCC",
                                   e + "\xE0\x8C\x84",
                                   E + hktest::utf8(0x4E00),
                                   e + "\x80",
                                   E + hktest::utf8(0x1F600),
                                   E + macron + macron};
    const unsigned flag_sets[] = {0,
                                  GEN_ILLEGAL_DISCARD | GEN_NON_ID_DISCARD,
                                  GEN_ILLEGAL_REPLACE_CHAR,
                                  GEN_ILLEGAL_REPLACE_HEX | GEN_NON_ID_REPLACE_HEX,
                                  GEN_NON_ID_TRANSLIT,
                                  GEN_ILLEGAL_DISCARD | GEN_NON_ID_RESTORE_HEX,
                                  GEN_NON_ID_STOP};
    for (size_t at = 0; at < 68; ++at) {
        for (const std::string& piece : between) {
            const std::string text = std::string(at, 'x') + pairs(20) + piece + pairs(80);
            for (const std::string& whole : {text, text + std::string(100, 'y')}) {
                for (const unsigned flags : flag_sets) {
                    const int f = static_cast<int>(flags);
                    auto convert = [&] { return hktest::convert_whole(engine, f, whole); };
                    const hktest::outcome want = on_path(hksimd::isa::portable, convert);
                    ASSERT_TRUE(same(on_path(GetParam(), convert), want))
                        << "at " << at << " flags " << flags << ": " << hktest::hex(whole);
                    if (at > 3 && at < 61) continue;
                    // The first call ends between a letter and its mark.
                    const std::vector<size_t> cuts = {at + 4 * 17 + 2, at + 4 * 60 + 2};
                    for (size_t room : {size_t{1}, size_t{3}, size_t{65}}) {
                        auto pieces = [&] { return hktest::convert_pieces(engine, f, whole, cuts, room); };
                        ASSERT_TRUE(same(on_path(GetParam(), pieces), on_path(hksimd::isa::portable, pieces)))
                            << "at " << at << " flags " << flags << " room " << room << ": "
                            << hktest::hex(whole);
                    }
                }
                if (at % 8 != 3) continue;
                big5_paths.force(hksimd::isa_name(GetParam()));
                hktest::route_plan plan;
                plan.text = whole;
                ASSERT_EQ(hktest::compare_routes(plan), "") << hktest::hex(whole);
            }
        }
    }
}

// Pieces of BIG5-HKSCS, for the reverse runs.
class big5_mixture : public pieces_mixture {
public:
    using pieces_mixture::pieces_mixture;

private:
    static std::string code(uint32_t c) {
        return {static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)};
    }
    std::string piece() override {
        static const char* const odd[] = {
            "\x80", "\xFF", "\x81\x40", "\x86\xA1", "\xA1\x0A", "\xA4\x00", "\xA4\x7F",
            "\xA4\x80", "\xA4\xFF", "\x88\x62", "\x88\x64", "\x88\xA3", "\x88\xA5",
            "\xA1\x5A", "\xA4"};
        switch (next(12)) {
        case 0: case 1: case 2: {  // ASCII, now and then a long run
            std::string s;
            const uint32_t n = next(6) == 0 ? 40 + next(90) : 1 + next(6);
            for (uint32_t i = 0; i < n; ++i) s += static_cast<char>(0x20 + next(0x5F));
            return s;
        }
        case 3: return std::string(1, "\t\n\0"[next(3)]);
        case 11: return odd[next(std::size(odd))];
        default: {  // codes with a row, now and then a long run
            std::string s;
            const uint32_t n = next(5) == 0 ? 20 + next(60) : 1 + next(5);
            for (uint32_t i = 0; i < n; ++i)
                s += code(big5hk2008_unicode_tab[next(static_cast<uint32_t>(
                                                      big5hk2008_unicode_tab_rows))].key);
            return s;
        }
        }
    }
};

// The plain run from BIG5-HKSCS to UTF-8 of each path stops where the
// portable one does and writes the same bytes, and none past them, for
// every input length and room.
TEST_P(VectorPaths, Big5RunsConvertAsThePortablePathDoes) {
    struct run_result {
        size_t read;
        std::string out;
        bool untouched_after;
        bool operator==(const run_result&) const = default;
    };
    auto run = [](const big5_ops& o, const std::string& in, size_t room,
                  const big5_run_rules& rules) {
        std::string out(room + 8, '\x5C');
        const auto* p = reinterpret_cast<const unsigned char*>(in.data());
        size_t left = in.size();
        auto* q = reinterpret_cast<unsigned char*>(out.data());
        size_t outleft = room;
        o.convert_big5_utf8_run(&p, &left, &q, &outleft, rules);
        const size_t written = room - outleft;
        return run_result{in.size() - left, out.substr(0, written),
                          out.find_first_not_of('\x5C', written) == std::string::npos};
    };
    // The rules: none besides string mode, or the composed characters
    // written as their sequences (Ê or ê with U+0304 or U+030C).
    big5_run_rules sequences;
    const std::pair<uint32_t, uint32_t> composed[] = {
        {0x8862, 0x84CC8AC3}, {0x8864, 0x8CCC8AC3}, {0x88A3, 0x84CCAAC3}, {0x88A5, 0x8CCCAAC3}};
    for (const auto& [code, utf8] : composed) {
        sequences.composed[sequences.composed_count] =
            big5_utf8_entry(code, big5hk2008_utf8_tab_entries);
        sequences.sequences[sequences.composed_count++] = utf8;
    }
    // Random mixtures, and a code (a composed one too) that begins at each
    // place near a block's end followed by ASCII alone or by more codes.
    std::vector<std::string> texts;
    for (uint32_t seed = 0; seed < 300; ++seed)
        texts.push_back(big5_mixture(seed + 7000).text(10 + seed % 60));
    const std::string ascii_block(70, 'a');
    for (const char* code : {"\xA4\x40", "\x88\x62"})
        for (const std::string& follower : {ascii_block, "\xA4\x40\x88\xA5" + ascii_block})
            for (size_t at = 56; at < 72; ++at)
                texts.push_back(std::string(at, 'x') + code + follower);
    for (uint32_t seed = 0; seed < texts.size(); ++seed) {
        const std::string& text = texts[seed];
        for (const bool string_mode : {false, true}) {
            big5_run_rules given = seed % 2 == 0 ? big5_run_rules{} : sequences;
            given.stop_at_nul = string_mode;
            for (size_t room : {text.size() * 4 + 16, text.size(), text.size() / 2 + seed % 64,
                                size_t{131}, size_t{140}}) {
                for (size_t cut : {text.size(), text.size() - text.size() / 3, size_t{65}}) {
                    const std::string in = text.substr(0, cut);
                    const run_result want = run(portable_big5_ops, in, room, given);
                    const run_result got = run(*ops, in, room, given);
                    ASSERT_TRUE(got == want && got.untouched_after)
                        << "seed " << seed << " room " << room << " length " << in.size()
                        << (string_mode ? " string mode" : "") << ": read " << got.read
                        << ", want " << want.read << "\n got " << hktest::hex(got.out)
                        << "\nwant " << hktest::hex(want.out);
                }
            }
        }
    }
}

// Texts aimed at the fast paths of each module pair, and random ways of
// calling: what the calls give must not depend on how the input is cut or
// how much room each call has.
class aimed_texts {
public:
    explicit aimed_texts(uint32_t seed) : rng_(seed) {}

    uint32_t below_n(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

    // Any of the behaviour bits, each now and then.
    int flags() {
        static const unsigned bits[] = {GEN_SKIP_NUL,           GEN_ILLEGAL_REPLACE_CHAR,
                                        GEN_ILLEGAL_DISCARD,    GEN_ILLEGAL_REPLACE_HEX,
                                        GEN_ILLEGAL_RESTORE_HEX, GEN_NON_ID_DISCARD,
                                        GEN_NON_ID_REPLACE_HEX, GEN_NON_ID_RESTORE_HEX,
                                        GEN_NON_ID_TRANSLIT,    GEN_NON_ID_STOP};
        unsigned f = 0;
        for (const unsigned b : bits)
            if (below_n(4) == 0) f |= b;
        return static_cast<int>(f);
    }

    // Pieces of input and rooms of every size from nothing up, now and then
    // a block's worth or ample.
    hktest::call_plan plan(int flags, bool with_changes = false) {
        hktest::call_plan p;
        p.flags = flags;
        const uint32_t steps = 1 + below_n(8);
        for (uint32_t i = 0; i < steps; ++i) {
            static const size_t piece_sizes[][2] = {{1, 8}, {60, 72}, {1, 300}, {250, 520}};
            // Rooms around what blocks write at most (UTF-8 and UCS-4).
            static const size_t rooms[][2] = {{0, 6}, {60, 72}, {120, 140}, {1, 400}, {500, 530}};
            const auto* ps = piece_sizes[below_n(4)];
            p.pieces.push_back(ps[0] + below_n(static_cast<uint32_t>(ps[1] - ps[0] + 1)));
            hktest::call_step s;
            const auto* rs = rooms[below_n(5)];
            s.room = below_n(6) == 0 ? hktest::AMPLE
                                     : rs[0] + below_n(static_cast<uint32_t>(rs[1] - rs[0] + 1));
            // Resets and new behaviour words between calls, now and then.
            if (with_changes && below_n(4) == 0) s.then = hktest::then_do::reset;
            if (with_changes && below_n(5) == 0) s.new_flags = this->flags();
            p.calls.push_back(s);
        }
        return p;
    }

    std::string text(hktest::module_pair pair) {
        std::string s;
        // Now and then a text long enough for blocks to be tried again
        // after ever longer stretches.
        const uint32_t most = below_n(40) == 0 ? 800 : below_n(4) == 0 ? 120 : 30;
        const uint32_t pieces = 1 + below_n(most);
        for (uint32_t i = 0; i < pieces; ++i) {
            switch (pair) {
            case hktest::module_pair::utf8_to_big5hk: s += utf8_piece(); break;
            case hktest::module_pair::ucs4_to_big5hk: s += ucs4_piece(); break;
            default: s += big5_piece(); break;
            }
        }
        if (pair == hktest::module_pair::ucs4_to_big5hk && below_n(8) == 0)
            s.resize(s.size() - std::min<size_t>(s.size(), 1 + below_n(3)));  // a value cut off
        return s;
    }

private:
    uint32_t mapped(size_t len) {
        for (;;) {
            const uint32_t cp = unicode_big5hk2008_tab[below_n(UNICODE_BIG5HK2008_ROWS)].key;
            const size_t l = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
            if ((len == 0 || l == len) && cp != 0xCA && cp != 0xEA) return cp;
        }
    }
    // A value of each kind the fast paths stop at or must pass.
    uint32_t odd_value() {
        static const uint32_t odd[] = {0xCA,   0xEA,    0x304,   0x30C,   0x301,    0x306,
                                       0x0,    0x80,    0xA9,    0xC0,    0x1F600,  0x20AC,
                                       0xD800, 0xDFFF,  0xFFFF,  0xFFFD,  0x10FFFF, 0x110000,
                                       0x7F,   0x7FF,   0x800,   0x10000, 0x2550,   0xF325};
        return odd[below_n(std::size(odd))];
    }
    std::string escape() {
        static const char* const shapes[] = {"NI--", "IL--", "NI-", "NI", "N", "IL-", "ni--", "NNI--"};
        std::string s = shapes[below_n(std::size(shapes))];
        static const char digits[] = "0123456789ABCDEFabcdefG";
        const uint32_t n = below_n(8);
        if (below_n(2) == 0) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%X", below_n(2) ? mapped(0) : odd_value());
            s += buf;
        } else {
            for (uint32_t i = 0; i < n; ++i) s += digits[below_n(sizeof digits - 1)];
        }
        return s;
    }
    std::string utf8_piece() {
        static const char* const invalid[] = {
            "\x80", "\xBF", "\xFF", "\xFE", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF",
            "\xF0\x80\x80\x80", "\xED\xA0\x80", "\xF8\x88\x80\x80\x80", "\xE4\xB8", "\xC3",
            "\xCC", "\xF0\xA0\x80", "\xE4\x41", "\xC3\xC3\xA9", "\xE0\x8C\x84", "\xF4\x90\x80\x80"};
        const std::string E = hktest::utf8(below_n(2) ? 0xCA : 0xEA);
        switch (below_n(14)) {
        case 0: case 1: return std::string(1 + below_n(below_n(3) ? 8 : 80), "aN-I0"[below_n(5)]);
        case 2: case 3: {  // three-byte characters, one odd item among them
            std::string s;
            const uint32_t n = 1 + below_n(40);
            const uint32_t odd_at = below_n(n + 1);
            for (uint32_t i = 0; i < n; ++i) {
                if (i == odd_at) s += below_n(2) ? hktest::utf8(odd_value()) : invalid[below_n(std::size(invalid))];
                s += hktest::utf8(mapped(3));
            }
            return s;
        }
        case 4: case 5: {  // pairs
            std::string s;
            for (uint32_t n = 1 + below_n(30); n > 0; --n)
                s += hktest::utf8(below_n(2) ? 0xCA : 0xEA) + hktest::utf8(below_n(2) ? 0x304 : 0x30C);
            return s;
        }
        case 6: {  // near pairs
            static const uint32_t after[] = {0x301, 0x306, 0x41, 0x4E00, 0xCA, 0xEA, 0x20021, 0xA7, 0x1F600};
            return E + (below_n(4) == 0 ? std::string(invalid[below_n(std::size(invalid))])
                                        : hktest::utf8(after[below_n(std::size(after))]));
        }
        case 7: return E;
        case 8: return hktest::utf8(below_n(2) ? 0x304 : 0x30C);
        case 9: return escape();
        case 10: return hktest::utf8(odd_value());
        case 11: return invalid[below_n(std::size(invalid))];
        case 12: return hktest::utf8(mapped(below_n(2) ? 2 : 4));
        default: return mixture(static_cast<uint32_t>(rng_())).text(1 + below_n(4));
        }
    }
    std::string ucs4_piece() {
        std::vector<uint32_t> v;
        switch (below_n(8)) {
        case 0: case 1: {  // a run of mapped values reaching whole blocks, one odd value in it
            const uint32_t n = 1 + below_n(below_n(2) ? 300 : 40);
            const uint32_t odd_at = below_n(n + 1);
            for (uint32_t i = 0; i < n; ++i) {
                if (i == odd_at) v.push_back(odd_value());
                v.push_back(below_n(5) == 0 ? 0x20 + below_n(0x5F) : mapped(0));
            }
            break;
        }
        case 2: v.push_back(odd_value()); break;
        case 3: {
            static const uint32_t beyond[] = {0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFF, 0xFFFF0000u, 0x110000};
            v.push_back(beyond[below_n(std::size(beyond))]);
            break;
        }
        case 4:
            for (uint32_t n = 1 + below_n(20); n > 0; --n) {
                v.push_back(below_n(2) ? 0xCA : 0xEA);
                if (below_n(4)) v.push_back(below_n(2) ? 0x304 : 0x30C);
            }
            break;
        case 5:
            for (const char c : escape()) v.push_back(static_cast<unsigned char>(c));
            break;
        default:
            for (uint32_t n = 1 + below_n(70); n > 0; --n) v.push_back(0x20 + below_n(0x5F));
            break;
        }
        std::string s(v.size() * 4, '\0');
        std::memcpy(s.data(), v.data(), s.size());
        return s;
    }
    std::string big5_piece() {
        static const uint32_t composed[] = {0x8862, 0x8864, 0x88A3, 0x88A5, 0x8866, 0x88A7};
        switch (below_n(6)) {
        case 0: {
            std::string s;
            for (uint32_t n = 1 + below_n(20); n > 0; --n) {
                const uint32_t c = composed[below_n(std::size(composed))];
                s += static_cast<char>(c >> 8);
                s += static_cast<char>(c);
            }
            return s;
        }
        case 1: return escape();
        default: return big5_mixture(static_cast<uint32_t>(rng_())).text(1 + below_n(6));
        }
    }

    std::mt19937 rng_;
};

const hktest::module_pair ALL_PAIRS[] = {
    hktest::module_pair::utf8_to_big5hk, hktest::module_pair::big5hk_to_utf8,
    hktest::module_pair::ucs4_to_big5hk, hktest::module_pair::big5hk_to_ucs4};

// A case as one line: the pair, the behaviour word, the pieces and rooms
// of the calls, the text.
std::string describe_case(hktest::module_pair pair, const hktest::call_plan& plan,
                          const std::string& text) {
    std::ostringstream os;
    os << "pair " << static_cast<int>(pair) << " flags " << plan.flags << " pieces";
    for (const size_t p : plan.pieces) os << ' ' << p;
    os << " rooms";
    for (const hktest::call_step& c : plan.calls) {
        if (c.room == hktest::AMPLE)
            os << " ample";
        else
            os << ' ' << c.room;
    }
    os << " text " << hktest::hex(text);
    return os.str();
}

// Every pair of modules over texts aimed at its fast paths, with any
// behaviour word, in random pieces with random rooms from nothing up: the
// same bytes, status and stopping place as one call on the portable path,
// the same count when no call failed (no more otherwise), and call by
// call the same as the character step.
TEST_P(VectorPaths, RandomCallsOfEveryPairGiveWhatOneCallGives) {
    const uint32_t rounds = hktest::split_rounds(100);
    const uint32_t base = hktest::split_first_seed();
    size_t mismatches = 0;
    for (const hktest::module_pair pair : ALL_PAIRS) {
        for (uint32_t round = 0; round < rounds && mismatches <= 20; ++round) {
            const uint32_t seed = base + round * 4 + static_cast<uint32_t>(pair);
            aimed_texts gen(seed);
            const std::string text = gen.text(pair);
            hktest::call_plan one;
            one.flags = gen.flags();
            auto whole = [&] { return hktest::run_on_pair(pair, one, text); };
            const bool alike = same(on_path(GetParam(), whole), on_path(hksimd::isa::portable, whole));
            EXPECT_TRUE(alike) << "seed " << seed << ": " << describe_case(pair, one, text);
            mismatches += !alike;
            for (int k = 0; k < 3; ++k) {
                hktest::route_plan routes;
                routes.pair = pair;
                routes.calls = gen.plan(one.flags);
                routes.text = text;
                const std::string split = on_path(GetParam(), [&] {
                    return hktest::compare_with_one_call(pair, routes.calls, text);
                });
                EXPECT_EQ(split, "") << "seed " << seed << ": " << describe_case(pair, routes.calls, text);
                const std::string difference =
                    on_path(GetParam(), [&] { return hktest::compare_routes(routes); });
                EXPECT_EQ(difference, "") << "seed " << seed << ": " << describe_case(pair, routes.calls, text);
                mismatches += !split.empty() + !difference.empty();
            }
            // With resets and new behaviour words between the calls, and as
            // whole strings, call by call as the character step converts.
            hktest::route_plan changing;
            changing.pair = pair;
            changing.calls = gen.plan(one.flags, true);
            changing.string_mode = gen.below_n(3) == 0;
            changing.text = text;
            const std::string difference =
                on_path(GetParam(), [&] { return hktest::compare_routes(changing); });
            EXPECT_EQ(difference, "") << "seed " << seed << (changing.string_mode ? " string: " : ": ")
                                      << describe_case(pair, changing.calls, text);
            mismatches += !difference.empty();
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// The modules as the host loads them, each with the engine and vector
// paths of its own: random calls give what one call gives, and one call
// what the engine linked here gives on the path both choose (the best the
// processor runs).
struct loaded_module {
    void* lib;
    hktest::entry_points ep{};

    explicit loaded_module(const std::string& name)
        : lib(dlopen((std::string(HKCONV_BINARY_DIR) + "/lib/iconv/" + name).c_str(),
                     RTLD_NOW | RTLD_LOCAL)) {
        if (lib == nullptr) return;
        ep.open_attr = reinterpret_cast<decltype(ep.open_attr)>(dlsym(lib, "_icv_open_attr"));
        ep.iconv = reinterpret_cast<decltype(ep.iconv)>(dlsym(lib, "_icv_iconv"));
        ep.close = reinterpret_cast<decltype(ep.close)>(dlsym(lib, "_icv_close"));
        ep.ctl = reinterpret_cast<decltype(ep.ctl)>(dlsym(lib, "_icv_iconvctl"));
    }
    ~loaded_module() {
        if (lib != nullptr) dlclose(lib);
    }
    loaded_module(const loaded_module&) = delete;
    loaded_module& operator=(const loaded_module&) = delete;
};

TEST(LoadedModules, RandomCallsGiveWhatOneCallGives) {
    const std::pair<const char*, hktest::module_pair> modules[] = {
        {"UTF-8%BIG5-HKSCS2008.so", hktest::module_pair::utf8_to_big5hk},
        {"BIG5-HKSCS2008%UTF-8.so", hktest::module_pair::big5hk_to_utf8}};
    const uint32_t rounds = hktest::split_rounds(100);
    const uint32_t base = hktest::split_first_seed();
    for (const auto& [name, pair] : modules) {
        const loaded_module m(name);
        ASSERT_NE(m.lib, nullptr) << dlerror();
        size_t mismatches = 0;
        for (uint32_t round = 0; round < rounds && mismatches <= 20; ++round) {
            const uint32_t seed = base + round;
            aimed_texts gen(seed);
            const std::string text = gen.text(pair);
            hktest::call_plan one;
            one.flags = gen.flags();
            const hktest::outcome whole = hktest::run_plan(m.ep, one, text);
            // The built modules load the transliteration library from where
            // it is installed, the engine here the build's own.
            const bool alike = (one.flags & GEN_NON_ID_TRANSLIT) != 0 ||
                               same(whole, hktest::run_on_pair(pair, one, text));
            EXPECT_TRUE(alike) << "seed " << seed << " " << name << ": " << describe_case(pair, one, text);
            const hktest::call_plan plan = gen.plan(one.flags);
            const hktest::outcome got = hktest::run_plan(m.ep, plan, text);
            const bool agrees =
                got.out == whole.out && got.status == whole.status &&
                got.stopped_at == whole.stopped_at &&
                (got.failed_calls == 0 ? got.count == whole.count : got.count <= whole.count);
            EXPECT_TRUE(agrees) << "seed " << seed << " " << name << ": "
                                << describe_case(pair, plan, text) << "\n got " << got
                                << "\nwant " << whole;
            mismatches += !alike + !agrees;
        }
    }
}

// What hkconv --version names, by the rule over the sets of the build, is
// the table the dispatcher picks, and each set of the build has its table.
TEST(VectorPathChoice, TheCommandsRuleNamesTheTableTheModulesPick) {
    ASSERT_EQ(big5_paths.candidates().size(), std::size(BIG5_ISAS));
    for (size_t i = 0; i < std::size(BIG5_ISAS); ++i)
        EXPECT_EQ(big5_paths.candidates()[i]->path, BIG5_ISAS[i]) << i;
    hksimd::dispatcher<big5_ops> fresh{big5_paths.candidates()};
    EXPECT_EQ(fresh.active().path, hksimd::best_of(BIG5_ISAS));
}

// A name the build or the processor has no table for forces nothing; the
// table in use stays, and each table the processor runs is forced by its name.
TEST(VectorPathChoice, ForcingByNameTakesOnlyATableThatRunsHere) {
    const hksimd::isa before = big5_paths.active().path;
    for (const char* name : {"sse4.1", "neon", "", "AVX512"}) {
        EXPECT_FALSE(big5_paths.force(name)) << name;
        EXPECT_EQ(big5_paths.active().path, before) << name;
    }
    for (const hksimd::isa set : hksimd::ALL_ISAS) {
        const bool runs = big5_paths.table_for(set) != nullptr;
        EXPECT_EQ(big5_paths.force(hksimd::isa_name(set)), runs) << hksimd::isa_name(set);
        if (runs) {
            EXPECT_EQ(big5_paths.active_name(), hksimd::isa_name(set));
        }
    }
    big5_paths.force(hksimd::isa_name(before));
}

INSTANTIATE_TEST_SUITE_P(EachPath, VectorPaths, testing::ValuesIn(hksimd::ALL_ISAS),
                         hktest::isa_test_name);

}  // namespace
