// The UCS-4 reader, writer and descriptor, and the engine joining UCS-4 with
// BIG5-HKSCS in both directions as the module for glibc's iconv joins them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UCS-4.h"
#include "encodings/UTF-8.h"
#include "helpers/conversion.h"
#include "helpers/split_convert.h"
#include "helpers/vector_paths.h"
#include "modules/unicode_comp_hk.h"
#include "simd/big5.h"

using namespace hkconv;

namespace {

// A word no successful read can give: bit 31 is set, and read_ucs4_char refuses values from
// 0x80000000 up. Finding it unchanged after a call therefore proves the reader did not write.
constexpr uint32_t untouched = 0xDEADBEEF;

// Copies the values in the machine's own byte order, the order in which these tests expect the
// reader and writer to work. On a little-endian machine 0x41 becomes the bytes 41 00 00 00.
std::string words(const std::vector<uint32_t>& values) {
    std::string s(values.size() * 4, '\0');
    std::memcpy(s.data(), values.data(), s.size());
    return s;
}

// An illegal value still has a length, 4, so a caller can step over it, while an incomplete one
// gives 0 because nothing may be consumed yet.
struct read_case {
    const char* name;
    std::string in;
    size_t len;
    int status;
    uint32_t value;  // untouched: the caller's word is not written
};

class Ucs4Read : public testing::TestWithParam<read_case> {};

TEST_P(Ucs4Read, GivesLengthStatusAndValue) {
    const read_case& c = GetParam();
    // The state must start zeroed: the reader asserts that _errno is 0 on entry, and a status left
    // from an earlier case would abort the test.
    generic_iconv_state st{};
    uint32_t value = untouched;
    const size_t len = read_ucs4_char(&st, reinterpret_cast<const unsigned char*>(c.in.data()),
                                      c.in.size(), &value);
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(st._errno, c.status);
    EXPECT_EQ(value, c.value);
}

// Ascii carries a second value to show that one call reads only the first. LastValue and
// FirstNoCharacter sit on the two sides of the limit: 0x7FFFFFFF is read, 0x80000000 is EILSEQ.
// The last two cases supply 3 bytes and 1 byte, both short of a whole value.
INSTANTIATE_TEST_SUITE_P(
    Values, Ucs4Read,
    testing::Values(read_case{"Ascii", words({0x41, 0x42}), 4, 0, 0x41},
                    read_case{"Nul", words({0}), 4, 0, 0},
                    read_case{"Han", words({0x4E2D}), 4, 0, 0x4E2D},
                    read_case{"PlaneTwo", words({0x20087}), 4, 0, 0x20087},
                    // Surrogates and values above U+10FFFF are read; they find
                    // no counterpart later, as from UTF-8.
                    read_case{"Surrogate", words({0xD800}), 4, 0, 0xD800},
                    read_case{"LastValue", words({0x7FFFFFFF}), 4, 0, 0x7FFFFFFF},
                    read_case{"FirstNoCharacter", words({0x80000000}), 4, EILSEQ, untouched},
                    read_case{"AllBitsSet", words({0xFFFFFFFF}), 4, EILSEQ, untouched},
                    read_case{"ThreeBytes", words({0x41}).substr(0, 3), 0, EINVAL, untouched},
                    read_case{"OneByte", std::string("\x41", 1), 0, EINVAL, untouched}),
    hktest::by_name{});

// The death tests run each call in a child process, so the abort leaves this one running. They
// need a build with assertions on; with NDEBUG defined the calls would return and the test would
// fail.
TEST(Ucs4Read, PreconditionsAreAsserted) {
    generic_iconv_state st{};
    uint32_t value;
    const unsigned char in[4] = {0x41};
    // The pattern spells out the condition as glibc's assert prints it, so rewording the assertion
    // in the reader means changing this text too.
    EXPECT_DEATH(read_ucs4_char(&st, in, 0, &value),
                 "read_ucs4_char: Assertion `st != NULL && inbuf != NULL && inbytesleft != 0 && "
                 "st->_errno == 0' failed");
    // Here the length is valid, so the status left in the state is the only thing that can trip
    // the assertion. A caller has to clear _errno before it reads again.
    st._errno = EILSEQ;
    EXPECT_DEATH(read_ucs4_char(&st, in, 4, &value), "read_ucs4_char: Assertion");
}

TEST(Ucs4Write, WritesFourBytesAllOrNothing) {
    for (uint32_t v : {0x41u, 0x4E2Du, 0x7FFFFFFFu}) {
        // Rooms 0 to 3 are too small, 4 fits exactly and 5 leaves a byte over. The array keeps its
        // fifth byte in every round, so a write beyond the value shows as a lost 0xAA.
        for (size_t room = 0; room <= 5; ++room) {
            generic_iconv_state st{};
            unsigned char out[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
            const int n = output_ucs4_char(&st, v, out, room);
            if (room < 4) {
                EXPECT_EQ(n, 0);
                EXPECT_EQ(st._errno, E2BIG);
                EXPECT_EQ(out[0], 0xAA);
                continue;
            }
            EXPECT_EQ(n, 4);
            EXPECT_EQ(st._errno, 0);
            // The bytes are copied back into a word instead of being compared one by one, so the
            // check holds for either byte order.
            uint32_t written;
            std::memcpy(&written, out, 4);
            EXPECT_EQ(written, v);
            EXPECT_EQ(out[4], 0xAA);
        }
    }
}

TEST(Ucs4Write, ValuesWithoutAFormWriteNothingAndSetNoStatus) {
    generic_iconv_state st{};
    unsigned char out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    // A return of 0 has two meanings, told apart by the status: E2BIG means the room was too
    // small, and an unchanged 0 means the value has no form in UCS-4. The room is a full 4 bytes
    // here, so only the second can apply.
    EXPECT_EQ(output_ucs4_char(&st, 0x80000000u, out, 4), 0);
    EXPECT_EQ(st._errno, 0);
    EXPECT_EQ(out[0], 0xAA);
}

TEST(Ucs4Descriptor, HasTheReplacementPrefixesAndNoHooks) {
    EXPECT_EQ(ucs4_desc.non_id_chars[0], 0xFFFDu);
    // The length counts bytes, not values: one replacement character takes 4.
    EXPECT_EQ(ucs4_desc.non_id_chars_len, 4u);
    // The prefixes are the letters "NI--" and "IL--", each widened to a 4-byte value, which is why
    // the comparisons below cover 16 bytes and not 4.
    const uint32_t ni[4] = {0x4E, 0x49, 0x2D, 0x2D};
    const uint32_t il[4] = {0x49, 0x4C, 0x2D, 0x2D};
    EXPECT_EQ(std::memcmp(ucs4_desc.non_id_prefix, ni, 16), 0);
    EXPECT_EQ(std::memcmp(ucs4_desc.illegal_prefix, il, 16), 0);
    EXPECT_EQ(ucs4_desc.init_udata, nullptr);
    EXPECT_EQ(ucs4_desc.mark_udata, nullptr);
    EXPECT_EQ(ucs4_desc.rewind_udata, nullptr);
    EXPECT_EQ(ucs4_desc.output_reset, nullptr);
    EXPECT_EQ(ucs4_desc.read_wchar, nullptr);
    EXPECT_EQ(ucs4_desc.output_wchar, nullptr);
    EXPECT_EQ(ucs4_desc.hex_to_int(0x46), 15);
    // The low 16 bits of 0x10046 are those of "F". A digit test that narrowed its argument first
    // would give 15 here, so the whole value has to be looked at.
    EXPECT_EQ(ucs4_desc.hex_to_int(0x10046), -1);
}

// Conversions of the engine between the given encodings, opened as the
// modules open theirs, with the composition table for the direction.
template <const encoding_desc* From, const encoding_desc* To, int Decompose,
          bool StringMode = false>
void* open_pair(int flags, void*) {
    // Zeroed memory gives every field not set below a defined start, among them _errno, which the
    // readers require to be 0. The state belongs to the caller, who hands it to _icv_close.
    auto* st = static_cast<generic_iconv_state*>(std::calloc(1, sizeof(generic_iconv_state)));
    // Both encodings are set before _generic_iconv_open, which is given nothing but the state.
    st->from_enc = From;
    st->to_enc = To;
    // A return of 0 means failure. The state is then closed here, since the caller gets only the
    // value -1 that iconv_open also uses for an error and has nothing to close.
    if (_generic_iconv_open(st) == 0) {
        _icv_close(st);
        return reinterpret_cast<void*>(-1);
    }
    st->flags = static_cast<unsigned>(flags);
    // The pairs below pass 0 where BIG5-HKSCS is the target, so a letter and its mark join into
    // one code, and 1 where it is the source, so such a code comes apart again.
    st->comp_decompose = Decompose;
    st->comp_tab = unicode_comp_hk_tab;
    st->comp_tab_len = UNICODE_COMP_HK_ROWS;
    st->via_iconvstr = StringMode;
    return st;
}

// The encodings and the direction are template arguments, so each instantiation is a plain
// function with the signature of an open entry point and needs no data of its own.
const hktest::entry_points ucs4_to_big5{open_pair<&ucs4_desc, &big5hk2008_desc, 0>, _icv_iconv,
                                        _icv_close};
const hktest::entry_points big5_to_ucs4{open_pair<&big5hk2008_desc, &ucs4_desc, 1>, _icv_iconv,
                                        _icv_close};
const hktest::entry_points utf8_to_big5 = hktest::static_engine();
const hktest::entry_points big5_to_utf8{open_pair<&big5hk2008_desc, &utf8_desc, 1>, _icv_iconv,
                                        _icv_close};

// Values with their UTF-8 form: the same text read from UCS-4 and from UTF-8
// must give the same bytes.
std::string as_utf8(const std::vector<uint32_t>& values) {
    std::string s;
    for (uint32_t v : values) s += hktest::utf8(v);
    return s;
}

struct text_case {
    const char* name;
    std::vector<uint32_t> values;
    unsigned flags;
};

class Ucs4ToBig5 : public testing::TestWithParam<text_case> {};

// The UTF-8 conversion is the reference, so the cases list no expected bytes. The stopping place
// is not compared, because the same character lies at different offsets: after one ASCII letter
// the next value starts at byte 4 in UCS-4 but at byte 1 in UTF-8.
TEST_P(Ucs4ToBig5, GivesWhatTheSameTextFromUtf8GivesInEverySplit) {
    const text_case& c = GetParam();
    const std::string in = words(c.values);
    const int flags = static_cast<int>(c.flags);
    const hktest::outcome from_ucs4 = hktest::convert_whole(ucs4_to_big5, flags, in);
    const hktest::outcome from_utf8 = hktest::convert_whole(utf8_to_big5, flags, as_utf8(c.values));
    EXPECT_EQ(hktest::hex(from_ucs4.out), hktest::hex(from_utf8.out));
    EXPECT_EQ(from_ucs4.status, from_utf8.status);
    // The check returns an empty text when every split agrees, and otherwise a text that the
    // failed comparison prints.
    EXPECT_EQ(hktest::check_split_invariance(ucs4_to_big5, flags, in, 6), "");
}

// Composed ends with a letter that has no mark, and HeldLetterAtEnd has nothing else to follow its
// letter, so both need the end of the input to release it. In EscapeRestored the digits 5 and C
// name the byte 0x5C; the escape is six values, 24 bytes in UCS-4, so a split can fall inside any
// of its letters.
INSTANTIATE_TEST_SUITE_P(
    Texts, Ucs4ToBig5,
    testing::Values(text_case{"Mixed", {0x41, 0x4E2D, 0x20087, 0x0A}, 0},
                    text_case{"Composed", {0xCA, 0x304, 0xEA, 0x30C, 0xCA}, 0},
                    text_case{"HeldLetterAtEnd", {0x41, 0xEA}, 0},
                    text_case{"NonIdenticalReplaced", {0x41, 0xE4, 0x42}, 0},
                    text_case{"NonIdenticalStops", {0x41, 0xE4, 0x42}, GEN_NON_ID_STOP},
                    text_case{"Discarded", {0xE4, 0x20AC, 0x4E2D}, GEN_NON_ID_DISCARD},
                    // Escapes restored whole, whatever call ends inside one
                    // of their values.
                    text_case{"EscapeRestored", {'x', 'N', 'I', '-', '-', '5', 'C', 'y'},
                              GEN_NON_ID_RESTORE_HEX},
                    text_case{"IllegalEscapeRestored", {'I', 'L', '-', '-', '4', '1', 0x4E2D},
                              GEN_ILLEGAL_RESTORE_HEX},
                    text_case{"EscapesOfBothKinds",
                              {'N', 'I', '-', '-', '4', '1', 'I', 'L', '-', '-', '4', '2'},
                              GEN_NON_ID_RESTORE_HEX | GEN_ILLEGAL_RESTORE_HEX},
                    text_case{"EscapeAfterALetter", {0xEA, 'N', 'I', '-', '-', '4', '1'},
                              GEN_NON_ID_RESTORE_HEX},
                    text_case{"BrokenEscapeIsText", {'N', 'I', '-', '-', '5', 'x', 0x4E2D},
                              GEN_NON_ID_RESTORE_HEX},
                    text_case{"EscapeCutShortIsText", {'a', 'N', 'I', '-', '-', '5'},
                              GEN_NON_ID_RESTORE_HEX}),
    hktest::by_name{});

// An escape partly matched when the input ends inside the character after
// it: in UCS-4 that character may still be a digit, so the match waits;
// in UTF-8 a cut character is never ASCII, so the match is broken at once.
// Either way every cut into two calls with every room gives what one call
// gives.
TEST(EscapesBeforeACutCharacter, GiveWhatOneCallGivesInEverySplit) {
    // The prefixes break off after different numbers of matched letters, up to one digit of the
    // two, so the engine is caught holding a partial match of each of these lengths.
    const std::vector<std::string> prefixes = {"N", "NI", "NI-", "NI--", "NI--4", "IL--F"};
    // The third set restores one kind of escape while it writes illegal input as the other kind,
    // so reading and writing escapes meet in one conversion.
    const unsigned flag_sets[] = {GEN_NON_ID_RESTORE_HEX, GEN_ILLEGAL_RESTORE_HEX,
                                  GEN_NON_ID_RESTORE_HEX | GEN_ILLEGAL_REPLACE_HEX};
    for (const std::string& prefix : prefixes) {
        std::vector<uint32_t> values(prefix.begin(), prefix.end());
        // The three values end the match differently: "1" can be the digit that completes NI--4 to
        // NI--41, U+4E2D is no digit, and "x" is ASCII but no digit either.
        for (const uint32_t after : {uint32_t{'1'}, uint32_t{0x4E2D}, uint32_t{'x'}}) {
            values.push_back(after);
            const std::string ucs4 = words(values);
            for (const unsigned flags : flag_sets) {
                const int f = static_cast<int>(flags);
                // Cutting 1 to 3 bytes leaves 3 to 1 bytes of the last value. A cut of 4 would
                // remove it whole and leave nothing incomplete.
                for (size_t cut = 1; cut < 4; ++cut) {
                    EXPECT_EQ(hktest::check_split_invariance(ucs4_to_big5, f, ucs4.substr(0, ucs4.size() - cut), 6), "")
                        << prefix << " then " << after << " cut by " << cut;
                }
                EXPECT_EQ(hktest::check_split_invariance(ucs4_to_big5, f, ucs4, 6), "") << prefix;
                // The character after the prefix takes four bytes in the "x" round and three in
                // the others. Cutting at most two bytes thus always leaves its first byte, so the
                // input does end inside a character.
                const std::string utf8 = prefix + hktest::utf8(after == 'x' ? 0x1F600 : 0x4E2D);
                for (size_t cut = 1; cut < 3; ++cut) {
                    EXPECT_EQ(hktest::check_split_invariance(utf8_to_big5, f, utf8.substr(0, utf8.size() - cut), 6), "")
                        << prefix << " then a UTF-8 character cut by " << cut;
                }
            }
            // Takes the value off again, so the next round starts from the bare prefix.
            values.pop_back();
        }
    }
}

// 0x80000000 counts as illegal input, not as a character without a counterpart, so
// GEN_ILLEGAL_DISCARD is the flag that skips it. Without the flag the conversion stops in front of
// it, at byte 4, with the "A" already written.
TEST(Ucs4ToBig5, NoCharacterIsIllegalInput) {
    const std::string in = words({0x41, 0x80000000u, 0x42});
    const hktest::outcome stopped = hktest::convert_whole(ucs4_to_big5, 0, in);
    EXPECT_EQ(stopped.status, EILSEQ);
    EXPECT_EQ(stopped.out, "A");
    EXPECT_EQ(stopped.stopped_at, 4u);
    const hktest::outcome skipped = hktest::convert_whole(ucs4_to_big5, GEN_ILLEGAL_DISCARD, in);
    EXPECT_EQ(skipped.status, 0);
    EXPECT_EQ(skipped.out, "AB");
}

TEST(Ucs4ToBig5, CutOffValueAtTheEndIsIncomplete) {
    // Six bytes are one whole value and half of the next. The position stays at 4, so a caller can
    // keep the two bytes and add the rest later.
    const std::string cut = words({0x41, 0x42}).substr(0, 6);
    const hktest::outcome o = hktest::convert_whole(ucs4_to_big5, 0, cut);
    EXPECT_EQ(o.status, EINVAL);
    EXPECT_EQ(o.out, "A");
    EXPECT_EQ(o.stopped_at, 4u);
}

struct big5_case {
    const char* name;
    std::string in;
};

class Big5ToUcs4 : public testing::TestWithParam<big5_case> {};

TEST_P(Big5ToUcs4, GivesTheValuesOfTheUtf8ReadingInEverySplit) {
    const big5_case& c = GetParam();
    const hktest::outcome to_ucs4 = hktest::convert_whole(big5_to_ucs4, 0, c.in);
    const hktest::outcome to_utf8 = hktest::convert_whole(big5_to_utf8, 0, c.in);
    // This has to stop the test when it fails: the copy below moves every output byte into a
    // vector sized in whole values. An output of 6 bytes would get a vector of one value, 4 bytes,
    // and be copied past its end.
    ASSERT_EQ(to_ucs4.out.size() % 4, 0u);
    std::vector<uint32_t> values(to_ucs4.out.size() / 4);
    std::memcpy(values.data(), to_ucs4.out.data(), to_ucs4.out.size());
    EXPECT_EQ(hktest::hex(as_utf8(values)), hktest::hex(to_utf8.out));
    EXPECT_EQ(to_ucs4.status, to_utf8.status);
    // Both conversions read the same BIG5-HKSCS bytes, so here, unlike in the other direction, the
    // stopping offsets can be compared.
    EXPECT_EQ(to_ucs4.stopped_at, to_utf8.stopped_at);
    EXPECT_EQ(hktest::check_split_invariance(big5_to_ucs4, 0, c.in, 6), "");
}

// The literal of InvalidTrail is split before "B" because a hex escape takes in every hex digit
// that follows; joined, the compiler would read \x20B as one escape.
INSTANTIATE_TEST_SUITE_P(
    Texts, Big5ToUcs4,
    testing::Values(big5_case{"Mixed", "A\xA4\xA4\x87\x40\n"},
                    big5_case{"Composed", "\x88\x62\x88\xA5"},
                    big5_case{"InvalidTrail", "A\xA4\x20" "B"},
                    big5_case{"CutLead", "A\xA4"}),
    hktest::by_name{});

// Random UCS-4 texts of pieces, each of one class: ASCII and mapped values
// in short runs and in runs long enough for whole blocks, and everything
// that must end a block: values without a code, no characters, the
// composition letters with and without their marks, NUL.
std::vector<uint32_t> values_mixture(uint32_t seed, size_t pieces) {
    // The standard fixes the sequence of mt19937, and the draws use a plain remainder instead of a
    // library distribution, so the seed a failing test prints rebuilds the same text.
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    // Draws a key of the conversion table at random. The two letters that may wait for a mark are
    // drawn again, since they would end a block in the middle of a run meant to fill it.
    auto mapped = [&] {
        for (;;) {
            const uint32_t v = unicode_big5hk2008_tab[pick(UNICODE_BIG5HK2008_ROWS)].key;
            if (v != 0xCA && v != 0xEA) return v;
        }
    };
    static const uint32_t unmapped[] = {0x80,   0xA1,   0x304,   0x30C,    0x2027,    0xFF5E,
                                        0xD800, 0xFFFF, 0x1F600, 0x10FFFF, 0x110000, 0x7FFFFFFF};
    static const uint32_t repeated[] = {0x2550, 0x255E, 0x2561, 0x256A, 0xFFFD};
    std::vector<uint32_t> v;
    for (size_t i = 0; i < pieces; ++i) {
        // Of 16 kinds, four give ASCII and five give mapped values, so most pieces can go through
        // a block; the others get one kind each.
        const uint32_t kind = pick(16);
        // One run in six is long, 16 to 415 values; the others have 1 to 6.
        const uint32_t run = pick(6) == 0 ? 16 + pick(400) : 1 + pick(6);
        if (kind < 4) {
            for (uint32_t k = 0; k < run; ++k) v.push_back(0x20 + pick(0x5F));
        } else if (kind < 9) {
            for (uint32_t k = 0; k < run; ++k) v.push_back(mapped());
        } else if (kind == 9) {
            v.push_back(repeated[pick(std::size(repeated))]);
        } else if (kind == 10) {
            v.push_back(unmapped[pick(std::size(unmapped))]);
        } else if (kind == 11) {
            v.push_back(pick(2) ? 0x80000000u : 0xFFFFFFFFu);
        } else if (kind == 12) {
            v.push_back(pick(2) ? 0xCA : 0xEA);
            // Two times in three a mark follows; otherwise the letter is left to whatever piece
            // comes next.
            if (pick(3)) v.push_back(pick(2) ? 0x304 : 0x30C);
        } else if (kind == 13) {
            // These are the neighbours of the composition letters, one below 0xCA and one above
            // 0xEA, where a comparison that is off by one would show.
            v.push_back(pick(2) ? 0xC9 : 0xEB);
        } else if (kind == 14) {
            // Index 2 picks the NUL written out in the literal, not the one that ends it.
            v.push_back("\t\n\0"[pick(3)]);
        } else {
            // ASCII and mapped values taking turns
            for (uint32_t k = 0; k < run; ++k) v.push_back(k % 2 ? mapped() : 0x41 + pick(26));
        }
    }
    return v;
}

// The same pair as ucs4_to_big5 with only via_iconvstr set, so the vector paths are also compared
// in string mode.
const hktest::entry_points ucs4_to_big5_strings{
    open_pair<&ucs4_desc, &big5hk2008_desc, 0, true>, _icv_iconv, _icv_close};

class Ucs4VectorPaths : public testing::TestWithParam<hksimd::isa> {
protected:
    hksimd::isa restore = hksimd::isa::portable;

    void SetUp() override {
        // The active path is shared by the whole process. It is saved before either skip, because
        // GoogleTest runs TearDown after a skipped SetUp as well, and TearDown forces whatever is
        // stored here.
        restore = big5_paths.active().path;
        if (GetParam() == hksimd::isa::portable) GTEST_SKIP() << "the reference itself";
        if (big5_paths.table_for(GetParam()) == nullptr)
            GTEST_SKIP() << hktest::why_path_missing(big5_paths, GetParam());
    }
    void TearDown() override { big5_paths.force(hksimd::isa_name(restore)); }

    template <class Convert>
    hktest::outcome on_path(hksimd::isa path, Convert convert) {
        // The path is forced before the conversion runs, which is why the conversion comes as a
        // callable and not as a finished result. The path stays in force afterwards, until the
        // next call or TearDown changes it.
        big5_paths.force(hksimd::isa_name(path));
        return convert();
    }
};

// Equal output is not enough: a path must also agree on the count, the status, the stopping place
// and the number of failed calls, all of which a caller could notice.
testing::AssertionResult same(const hktest::outcome& got, const hktest::outcome& want) {
    if (got.out == want.out && got.count == want.count && got.status == want.status &&
        got.stopped_at == want.stopped_at && got.failed_calls == want.failed_calls)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << got << ", want " << want;
}

// Whole, in string mode, and cut into calls anywhere (within a value too)
// with every kind of output room, each path as the portable one.
TEST_P(Ucs4VectorPaths, MixturesConvertAsThePortablePathDoes) {
    const unsigned flag_sets[] = {0, GEN_NON_ID_STOP, GEN_NON_ID_STOP | GEN_ILLEGAL_DISCARD,
                                  GEN_ILLEGAL_DISCARD | GEN_NON_ID_DISCARD,
                                  GEN_ILLEGAL_REPLACE_HEX | GEN_NON_ID_REPLACE_HEX};
    for (uint32_t seed = 0; seed < 40; ++seed) {
        const std::string in = words(values_mixture(seed, 20 + 3 * seed));
        for (const unsigned flags : flag_sets) {
            const int f = static_cast<int>(flags);
            for (const hktest::entry_points* ep : {&ucs4_to_big5, &ucs4_to_big5_strings}) {
                auto whole = [&] { return hktest::convert_whole(*ep, f, in); };
                // The compiler may evaluate the two arguments in either order. That does no harm,
                // as each on_path call forces its own path first.
                ASSERT_TRUE(same(on_path(GetParam(), whole), on_path(hksimd::isa::portable, whole)))
                    << "seed " << seed << " flags " << flags;
            }
            // The input is a multiple of 4 bytes, so the second cut, being odd, always falls
            // inside a value; the first moves with the seed. For 120 bytes the cuts are 40 to 43,
            // 61 and 96. Each piece adds at least one value, so the input has 80 bytes or more and
            // the cuts stay in ascending order.
            const std::vector<size_t> cuts = {in.size() / 3 + seed % 4, in.size() / 2 + 1,
                                              in.size() - in.size() / 5};
            // Room for one byte cannot hold a two-byte code, and 127 to 129 lie on both sides of
            // 128. The last room changes with the seed, from 200 to 239.
            for (const size_t room : {size_t{1}, size_t{2}, size_t{3}, size_t{127}, size_t{128},
                                      size_t{129}, size_t{200 + seed}}) {
                auto pieces = [&] { return hktest::convert_pieces(ucs4_to_big5, f, in, cuts, room); };
                ASSERT_TRUE(same(on_path(GetParam(), pieces), on_path(hksimd::isa::portable, pieces)))
                    << "seed " << seed << " flags " << flags << " room " << room;
            }
        }
    }
}

// Each value that ends a block, at every place of the first blocks, in
// ASCII, in mapped values, and in ASCII with a mapped value every third
// (so that blocks end where their values to search fill one search): the
// blocks convert up to it.
TEST_P(Ucs4VectorPaths, StopsAtEveryPlaceInABlockConvertAlike) {
    const uint32_t stops[] = {0xE4, 0x80000000u, 0xCA, 0xEA, 0x10FFFF, 0};
    for (const uint32_t wide_every : {0u, 1u, 3u}) {
        for (const uint32_t stop : stops) {
            // The stop goes no further than index 559 of 600, so at least 40 values always follow
            // it, and a path that ran past it would have something to convert wrongly.
            for (size_t at = 0; at < 560; ++at) {
                std::vector<uint32_t> v(600);
                // With a mapped value every third, the text starts 0x4E00, "B", "C", 0x4E03. A
                // step of 0 means ASCII alone, and testing for it first also keeps the remainder
                // from dividing by zero.
                for (size_t i = 0; i < v.size(); ++i)
                    v[i] = wide_every != 0 && i % wide_every == 0 ? 0x4E00 + i % 50 : 0x41 + i % 26;
                v[at] = stop;
                const std::string in = words(v);
                for (const hktest::entry_points* ep : {&ucs4_to_big5, &ucs4_to_big5_strings}) {
                    auto whole = [&] { return hktest::convert_whole(*ep, GEN_NON_ID_STOP, in); };
                    ASSERT_TRUE(
                        same(on_path(GetParam(), whole), on_path(hksimd::isa::portable, whole)))
                        << "mapped every " << wide_every << ", " << stop << " at " << at;
                }
            }
        }
    }
}

// Every path is listed, whatever the processor offers; SetUp skips the portable one and those that
// cannot run, so the report names them with the reason.
INSTANTIATE_TEST_SUITE_P(EachPath, Ucs4VectorPaths, testing::ValuesIn(hksimd::ALL_ISAS),
                         hktest::isa_test_name);

}  // namespace
