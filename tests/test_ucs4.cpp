// The UCS-4 reader, writer and descriptor, and the engine joining UCS-4 with
// BIG5-HKSCS in both directions as the module for glibc's iconv joins them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UCS-4.h"
#include "encodings/UTF-8.h"
#include "helpers/conversion.h"
#include "helpers/split_convert.h"
#include "modules/unicode_comp_hk.h"

using namespace hkconv;

namespace {

constexpr uint32_t untouched = 0xDEADBEEF;

std::string words(const std::vector<uint32_t>& values) {
    std::string s(values.size() * 4, '\0');
    std::memcpy(s.data(), values.data(), s.size());
    return s;
}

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
    generic_iconv_state st{};
    uint32_t value = untouched;
    const size_t len = read_ucs4_char(&st, reinterpret_cast<const unsigned char*>(c.in.data()),
                                      c.in.size(), &value);
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(st._errno, c.status);
    EXPECT_EQ(value, c.value);
}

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

TEST(Ucs4Read, PreconditionsAreAsserted) {
    generic_iconv_state st{};
    uint32_t value;
    const unsigned char in[4] = {0x41};
    EXPECT_DEATH(read_ucs4_char(&st, in, 0, &value),
                 "read_ucs4_char: Assertion `st != NULL && inbuf != NULL && inbytesleft != 0 && "
                 "st->_errno == 0' failed");
    st._errno = EILSEQ;
    EXPECT_DEATH(read_ucs4_char(&st, in, 4, &value), "read_ucs4_char: Assertion");
}

TEST(Ucs4Write, WritesFourBytesAllOrNothing) {
    for (uint32_t v : {0x41u, 0x4E2Du, 0x7FFFFFFFu}) {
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
    EXPECT_EQ(output_ucs4_char(&st, 0x80000000u, out, 4), 0);
    EXPECT_EQ(st._errno, 0);
    EXPECT_EQ(out[0], 0xAA);
}

TEST(Ucs4Descriptor, HasTheReplacementPrefixesAndNoHooks) {
    EXPECT_EQ(ucs4_desc.non_id_chars[0], 0xFFFDu);
    EXPECT_EQ(ucs4_desc.non_id_chars_len, 4u);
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
    EXPECT_EQ(ucs4_desc.hex_to_int(0x10046), -1);
}

// Conversions of the engine between the given encodings, opened as the
// modules open theirs, with the composition table for the direction.
template <const encoding_desc* From, const encoding_desc* To, int Decompose>
void* open_pair(int flags, void*) {
    auto* st = static_cast<generic_iconv_state*>(std::calloc(1, sizeof(generic_iconv_state)));
    st->from_enc = From;
    st->to_enc = To;
    if (_generic_iconv_open(st) == 0) {
        _icv_close(st);
        return reinterpret_cast<void*>(-1);
    }
    st->flags = static_cast<unsigned>(flags);
    st->comp_decompose = Decompose;
    st->comp_tab = unicode_comp_hk_tab;
    st->comp_tab_len = UNICODE_COMP_HK_ROWS;
    return st;
}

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

TEST_P(Ucs4ToBig5, GivesWhatTheSameTextFromUtf8GivesInEverySplit) {
    const text_case& c = GetParam();
    const std::string in = words(c.values);
    const int flags = static_cast<int>(c.flags);
    const hktest::outcome from_ucs4 = hktest::convert_whole(ucs4_to_big5, flags, in);
    const hktest::outcome from_utf8 = hktest::convert_whole(utf8_to_big5, flags, as_utf8(c.values));
    EXPECT_EQ(hktest::hex(from_ucs4.out), hktest::hex(from_utf8.out));
    EXPECT_EQ(from_ucs4.status, from_utf8.status);
    EXPECT_EQ(hktest::check_split_invariance(ucs4_to_big5, flags, in, 6), "");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Ucs4ToBig5,
    testing::Values(text_case{"Mixed", {0x41, 0x4E2D, 0x20087, 0x0A}, 0},
                    text_case{"Composed", {0xCA, 0x304, 0xEA, 0x30C, 0xCA}, 0},
                    text_case{"HeldLetterAtEnd", {0x41, 0xEA}, 0},
                    text_case{"NonIdenticalReplaced", {0x41, 0xE4, 0x42}, 0},
                    text_case{"NonIdenticalStops", {0x41, 0xE4, 0x42}, GEN_NON_ID_STOP},
                    text_case{"Discarded", {0xE4, 0x20AC, 0x4E2D}, GEN_NON_ID_DISCARD}),
    hktest::by_name{});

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
    ASSERT_EQ(to_ucs4.out.size() % 4, 0u);
    std::vector<uint32_t> values(to_ucs4.out.size() / 4);
    std::memcpy(values.data(), to_ucs4.out.data(), to_ucs4.out.size());
    EXPECT_EQ(hktest::hex(as_utf8(values)), hktest::hex(to_utf8.out));
    EXPECT_EQ(to_ucs4.status, to_utf8.status);
    EXPECT_EQ(to_ucs4.stopped_at, to_utf8.stopped_at);
    EXPECT_EQ(hktest::check_split_invariance(big5_to_ucs4, 0, c.in, 6), "");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Big5ToUcs4,
    testing::Values(big5_case{"Mixed", "A\xA4\xA4\x87\x40\n"},
                    big5_case{"Composed", "\x88\x62\x88\xA5"},
                    big5_case{"InvalidTrail", "A\xA4\x20" "B"},
                    big5_case{"CutLead", "A\xA4"}),
    hktest::by_name{});

}  // namespace
