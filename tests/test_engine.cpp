// The converting loop and its writer, composition, illegal and non-identical
// characters, held characters, reset, whole-string conversion, control
// requests and restoring hex escapes, with the UTF-8 to BIG5-HKSCS module.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UTF-8.h"
#include "generic_iconv/generic_iconv.h"
#include "helpers/conversion.h"
#include "helpers/split_convert.h"
#include "modules/unicode_comp_hk.h"

using namespace hkconv;
using hktest::by_name;
using hktest::conversion;
using hktest::hex;

namespace {

// The error result of iconv, (size_t)-1. It must be told apart from a count of non-identical
// bytes, which is also a size_t.
constexpr size_t failed = static_cast<size_t>(-1);

const hktest::entry_points engine = hktest::static_engine();


// "ä" and "€" have no BIG5-HKSCS form.
const std::string a_umlaut = "\xC3\xA4";
// Three bytes long where a_umlaut has two, so a result shows which of them was counted.
const std::string euro = "\xE2\x82\xAC";
// This letter and the next have a code of their own and also begin a sequence with either mark
// below, so the converter cannot write them until it knows what follows.
const std::string E_circ = "\xC3\x8A";   // U+00CA, Big5 88 66
const std::string e_circ = "\xC3\xAA";   // U+00EA, Big5 88 A7
const std::string macron = "\xCC\x84";   // U+0304
const std::string caron = "\xCC\x8C";    // U+030C

// ---------------------------------------------------------------- the loop

TEST(Loop, EmptyInputSucceedsWhateverTheRoom) {
    conversion c;
    // Room 0 succeeds here because there is no character to place; the next test shows the same
    // room failing once there is input.
    for (size_t room : {0, 5}) {
        const auto r = c.convert("", room);
        EXPECT_EQ(r.result, 0u);
        EXPECT_EQ(r.out_left, room);
    }
}

TEST(Loop, NoRoomFailsWithE2bigBeforeReading) {
    conversion c;
    const auto r = c.convert("\xFF", 0);  // would be EILSEQ if it were read
    EXPECT_EQ(r.result, failed);
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(r.consumed, 0u);
}

// Counts the bytes exactly: one for "A" and two for U+4E00. Having no room left at the end is no
// error once the input is used up.
TEST(Loop, ExactRoomSucceeds) {
    conversion c;
    const auto r = c.convert("A\xE4\xB8\x80", 3);  // "A一"
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.out, "A\xA4\x40");
    EXPECT_EQ(r.out_left, 0u);
}

// One call that must fail part way. The consumed field is the offset of the character that stopped
// it, so everything before that offset has been written to out.
struct stop_case {
    const char* name;
    std::string in;
    size_t room;
    int err;
    std::string out;
    size_t consumed;
};

class LoopStops : public testing::TestWithParam<stop_case> {};

TEST_P(LoopStops, LeavesTheCallersVariablesAtTheCharacter) {
    const stop_case& s = GetParam();
    conversion c;
    const auto r = c.convert(s.in, s.room);
    EXPECT_EQ(r.result, failed);
    EXPECT_EQ(r.err, s.err);
    EXPECT_EQ(hex(r.out), hex(s.out));
    EXPECT_EQ(r.consumed, s.consumed);
    // The room reported must agree with the bytes written, or a caller that goes on from these
    // variables would overrun or waste its buffer.
    EXPECT_EQ(r.out_left, s.room - s.out.size());
}

// EINVAL means the input ends inside a character that could still become valid, EILSEQ that no
// further byte can repair it: C3 at the end is the first, C3 followed by "A" the second. In
// TwoByteCodeOneByteRoom one byte is left after "A", and half of A4 40 must not be written. The
// literals are split before "B" and "A" because a hex escape would otherwise take those letters as
// digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoopStops,
    testing::Values(
        stop_case{"CutOffTwoByte", "ab\xC3", 10, EINVAL, "ab", 2},
        stop_case{"CutOffFourByte", "a\xF0\xA0\x80", 10, EINVAL, "a", 1},
        stop_case{"InvalidByte", "A\xFF" "B", 10, EILSEQ, "A", 1},
        stop_case{"BrokenSequence", "A\xC3" "A", 10, EILSEQ, "A", 1},
        stop_case{"Overlong", "A\xE0\x80\xAF", 10, EILSEQ, "A", 1},
        stop_case{"TwoByteCodeOneByteRoom", "A\xE4\xB8\x80", 2, E2BIG, "A", 1},
        stop_case{"OutputFullWithInputLeft", "AB", 1, E2BIG, "A", 1},
        stop_case{"EscapesDoNotFit", a_umlaut, 0, E2BIG, "", 0}),
    by_name{});

TEST(Loop, NulIsAnOrdinaryCharacterOutsideStringMode) {
    conversion c;
    // The explicit length keeps the NUL and the "B" after it in the input.
    const auto r = c.convert(std::string("A\0B", 3), 10);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.out, std::string("A\0B", 3));
}

TEST(Loop, ConvertsAsciiBig5HkscsAndPlaneTwo) {
    conversion c;
    // "A", U+4E00, U+43F0 (HKSCS 8740), U+20021 (HKSCS 9C71), U+2550 (F9F9).
    const auto r = c.convert("A\xE4\xB8\x80\xE4\x8F\xB0\xF0\xA0\x80\xA1\xE2\x95\x90", 20);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(hex(r.out), "41 A4 40 87 40 9C 71 F9 F9");
}

// Two bytes for the first character and three for the second make 5. The count is of input bytes,
// not of characters or of the question marks written.
TEST(Loop, ResultCountsInputBytesOfNonIdenticalCharacters) {
    conversion c;
    const auto r = c.convert("a" + a_umlaut + "b" + euro, 20);
    EXPECT_EQ(r.out, "a?b?");
    EXPECT_EQ(r.result, 5u);
}

// Each converting call's result counts the non-identical input bytes of that
// call alone: a call that fails returns -1 and its count goes nowhere.
struct counted_call {
    std::string in;
    size_t room;
    size_t result;  // `failed` for a call that fails
    int err;        // errno of a failing call
};

// The calls run in order on one conversion, since a count left over from a failed call could only
// show up in the result of the next one.
struct call_count_case {
    const char* name;
    unsigned flags;
    std::vector<counted_call> calls;
};

void PrintTo(const call_count_case& c, std::ostream* os) { *os << c.name; }

class CallCounts : public testing::TestWithParam<call_count_case> {};

TEST_P(CallCounts, AreEachCallsOwn) {
    conversion c(GetParam().flags);
    for (size_t i = 0; i < GetParam().calls.size(); ++i) {
        const counted_call& k = GetParam().calls[i];
        const auto r = c.convert(k.in, k.room);
        EXPECT_EQ(r.result, k.result) << "call " << i;
        // Errno is compared for failing calls only; the 0 in the other rows is a filler.
        if (k.result == failed) {
            EXPECT_EQ(r.err, k.err) << "call " << i;
        }
    }
}

const std::string one = "\xE4\xB8\x80";     // U+4E00, Big5 A4 40
const std::string control = "\xC2\x87";     // U+0087, no Big5 form

// In the first row "?" takes one of two bytes, U+4E00 finds one left and the call fails with
// E2BIG. The call after it converts a mappable character and must return 0, not the 2 from before.
// The second row repeats the pattern with a counted character in each successful call, where a
// leak would give 4 instead of 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallCounts,
    testing::Values(
        // "?" fits, U+4E00 does not; then U+4E00 alone with room.
        call_count_case{"MappableCharacterAfterAFailedCall", 0,
                        {{a_umlaut + one, 2, failed, E2BIG}, {one, 2, 0, 0}}},
        call_count_case{"OneCharacterCallsEachAfterAFailedCall", 0,
                        {{control + "x", 1, failed, E2BIG},
                         {control, 1, 2, 0},
                         {control + "x", 1, failed, E2BIG},
                         {control, 1, 2, 0},
                         {control + "x", 1, failed, E2BIG},
                         {control, 1, 2, 0}}},
        call_count_case{"EmptyCallAfterAFailedCall", 0,
                        {{a_umlaut + "x", 1, failed, E2BIG}, {"", 5, 0, 0}}},
        call_count_case{"AfterInvalidInput", 0,
                        {{a_umlaut + "\xFF", 10, failed, EILSEQ}, {"x", 1, 0, 0}}},
        call_count_case{"AfterACutOffCharacter", 0,
                        {{euro + one.substr(0, 2), 10, failed, EINVAL}, {one, 2, 0, 0}}},
        // Twelve bytes of escapes do not fit eleven; the retry counts them once.
        call_count_case{"EscapesThatDidNotFitAreCountedOnce", GEN_NON_ID_REPLACE_HEX,
                        {{a_umlaut, 11, failed, E2BIG}, {a_umlaut, 12, 2, 0}}}),
    by_name{});

TEST(Loop, NullStateFailsWithEbadf) {
    const char* in = "a";
    size_t inleft = 1;
    char buf[4];
    char* out = buf;
    size_t outleft = 4;
    // Cleared first so that the EBADF seen below can only come from this call.
    errno = 0;
    EXPECT_EQ(_generic_iconv(nullptr, &in, &inleft, &out, &outleft), failed);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(inleft, 1u);
}

// A UTF-8 to UTF-8 state: the loop alone, without mapping tables.
TEST(Loop, SameEncodingOnBothSidesPassesCharactersThrough) {
    // Value-initialised, so the held-character buffers start out empty and no flag is set.
    generic_iconv_state st{};
    st.from_enc = &utf8_desc;
    st.to_enc = &utf8_desc;
    ASSERT_EQ(_generic_iconv_open(&st), 1);
    // Characters of one, two and four bytes, then the first two bytes of a three-byte one.
    const std::string in = "a\xC3\xA4\xF0\x9F\x98\x80\xE2\x82";
    const char* inp = in.data();
    size_t inleft = in.size();
    char buf[16];
    char* out = buf;
    // "a" and the two-byte character use three of the four bytes. The single byte left cannot take
    // the four-byte character, so the first call stops in front of it.
    size_t outleft = 4;
    EXPECT_EQ(_generic_iconv(&st, &inp, &inleft, &out, &outleft), failed);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(std::string(buf, out), "a\xC3\xA4");
    outleft = 16;
    // Goes on from the variables the first call left behind: the four-byte character is read again
    // from its start and its output lands right after the earlier three bytes.
    EXPECT_EQ(_generic_iconv(&st, &inp, &inleft, &out, &outleft), failed);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(std::string(buf, out), "a\xC3\xA4\xF0\x9F\x98\x80");
    // The cut-off character stays with the caller, who has to pass these two bytes again together
    // with the rest.
    EXPECT_EQ(inleft, 2u);
    _generic_iconv_close(&st);
}

// ---------------------------------------------------------------- the writer

TEST(Writer, StringIsWrittenWholeOrNotAtAll) {
    conversion c;
    unsigned char buf[3] = {0xAA, 0xAA, 0xAA};
    unsigned char* out = buf;
    size_t left = 3;
    const uint32_t incs[] = {0xA440, 0xA441};
    // The length is in bytes, so 8 means two values. Their codes need four bytes and there is room
    // for three: the first code fits, the second does not, and neither pointer nor room may move.
    generic_output_str(c.st, incs, 8, &out, &left);
    EXPECT_EQ(c.st->_errno, E2BIG);
    EXPECT_EQ(out, buf);
    EXPECT_EQ(left, 3u);
    EXPECT_EQ(buf[0], 0xA4);  // bytes beyond the pointer are scratch, the pointer is what counts
}

// Set up by hand because the conversion helper is not needed to reach the writer: the table, its
// length and comp_decompose are all this path asks for besides the two encodings.
TEST(Writer, DecomposesPrivateCodesWhenAsked) {
    generic_iconv_state st{};
    st.from_enc = &big5hk2008_desc;
    st.to_enc = &utf8_desc;
    st.comp_tab = unicode_comp_hk_tab;
    st.comp_tab_len = 4;
    st.comp_decompose = 1;
    unsigned char buf[16];
    unsigned char* out = buf;
    size_t left = sizeof buf;
    // The first value stands for a sequence and the second has no entry in the table. The second
    // must vanish without an error and without stopping the "A" behind it.
    const uint32_t incs[] = {0xffff0002, 0xffff00ff, 0x41};
    generic_output_str(&st, incs, sizeof incs, &out, &left);
    EXPECT_EQ(st._errno, 0);
    // U+00CA U+0304, nothing for the private code without an entry, then "A".
    EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(buf), reinterpret_cast<char*>(out))),
              "C3 8A CC 84 41");
}

// ---------------------------------------------------------------- composition

struct convert_case {
    const char* name;
    unsigned flags;
    std::string in;
    std::string out;
    size_t count;
};

class Converts : public testing::TestWithParam<convert_case> {};

// Every row is also converted in pieces, because a character or sequence may be cut anywhere
// between two calls and the outcome must not depend on where. An empty report from the split check
// means that it found no difference.
TEST_P(Converts, WholeAndInEverySplit) {
    const convert_case& c = GetParam();
    const hktest::outcome whole = hktest::convert_whole(engine, static_cast<int>(c.flags), c.in);
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(hex(whole.out), hex(c.out));
    EXPECT_EQ(whole.count, c.count);
    EXPECT_EQ(hktest::check_split_invariance(engine, static_cast<int>(c.flags), c.in), "");
}

// A letter comes out alone as soon as something other than a fitting mark follows. In LetterTwice
// the second letter ends the first attempt, which gives 88 66, and then starts its own, which the
// mark completes as 88 62. In LetterThenInvalidReplaced the bad byte also ends the attempt, so the
// mark after it stands alone and becomes a second "?"; only that mark is counted, hence 2.
INSTANTIATE_TEST_SUITE_P(
    Composition, Converts,
    testing::Values(
        convert_case{"EMacron", 0, E_circ + macron, "\x88\x62", 0},
        convert_case{"ECaron", 0, E_circ + caron, "\x88\x64", 0},
        convert_case{"eMacron", 0, e_circ + macron, "\x88\xA3", 0},
        convert_case{"eCaron", 0, e_circ + caron, "\x88\xA5", 0},
        convert_case{"LetterThenOther", 0, E_circ + "A", "\x88\x66" "A", 0},
        convert_case{"LetterAtEnd", 0, "x" + E_circ, "x\x88\x66", 0},
        convert_case{"LetterTwice", 0, E_circ + E_circ + macron, "\x88\x66\x88\x62", 0},
        convert_case{"MarkAlone", 0, macron + "a", "?a", 2},
        convert_case{"LetterThenNul", 0, E_circ + std::string(1, '\0'), std::string("\x88\x66\0", 3), 0},
        convert_case{"LetterThenNonIdentical", 0, e_circ + a_umlaut, "\x88\xA7?", 2},
        convert_case{"LetterThenDiscardedNonIdentical", GEN_NON_ID_DISCARD, e_circ + a_umlaut + "b",
                     "\x88\xA7" "b", 2},
        convert_case{"LetterThenInvalidReplaced", GEN_ILLEGAL_REPLACE_CHAR, E_circ + "\xFF" + macron,
                     "\x88\x66?" "?", 2},
        convert_case{"LetterThenInvalidAsEscapes", GEN_ILLEGAL_REPLACE_HEX, E_circ + "\xC3" "A",
                     "\x88\x66IL--C3IL--41", 0},
        convert_case{"LetterThenInvalidDiscarded", GEN_ILLEGAL_DISCARD, E_circ + "\xFF" + macron,
                     "\x88\x66?", 2},
        convert_case{"SequenceAmongText", 0, "ab" + e_circ + caron + "\xE4\xB8\x80" + E_circ,
                     "ab\x88\xA5\xA4\x40\x88\x66", 0}),
    by_name{});

// The first call reports success and takes both bytes although nothing is written. The letter
// lives in the state from then on, so a caller must not pass it again and must finish with a reset
// to be sure of getting it.
TEST(Composition, HeldLetterCompletedByTheNextCall) {
    conversion c;
    const auto first = c.convert(E_circ, 10);
    EXPECT_EQ(first.result, 0u);
    EXPECT_EQ(first.consumed, 2u);
    EXPECT_EQ(first.out, "");
    const auto second = c.convert(macron, 10);
    EXPECT_EQ(hex(second.out), "88 62");
}

// On failure the mark is left unconsumed and the letter remains in comp_buf, so the state is as it
// was before the call. Passing the same mark again with two bytes of room then completes the
// sequence.
TEST(Composition, HeldLetterWhoseCodeDoesNotFitStaysHeld) {
    conversion c;
    c.convert(E_circ, 10);
    const auto tight = c.convert(macron, 1);
    EXPECT_EQ(tight.result, failed);
    EXPECT_EQ(tight.err, E2BIG);
    EXPECT_EQ(tight.consumed, 0u);
    EXPECT_EQ(c.st->comp_buf_len, 1u);
    const auto roomy = c.convert(macron, 2);
    EXPECT_EQ(hex(roomy.out), "88 62");
}

// The held letter is written before the new character, so it decides how much room is needed: two
// bytes for 88 66 and one for "A". The letter must survive the call that fails, and must appear
// once, not twice, in the next.
TEST(Composition, HeldLetterBrokenByTheNextCallComesOutFirst) {
    conversion c;
    c.convert(E_circ, 10);
    const auto tight = c.convert("A", 1);  // the letter's two bytes come first
    EXPECT_EQ(tight.err, E2BIG);
    EXPECT_EQ(tight.out, "");
    const auto roomy = c.convert("A", 3);
    EXPECT_EQ(hex(roomy.out), "88 66 41");
}

// The letter is written although the call fails, because the bad byte settles that no mark
// follows. It must then leave comp_buf, or the next call or reset would write it a second time.
TEST(Composition, HeldLetterThenInvalidInputStopsAfterTheLetter) {
    conversion c;
    c.convert(E_circ, 10);
    const auto r = c.convert("\xFF", 10);
    EXPECT_EQ(r.err, EILSEQ);
    EXPECT_EQ(hex(r.out), "88 66");
    EXPECT_EQ(r.consumed, 0u);
    EXPECT_EQ(c.st->comp_buf_len, 0u);
}

// One byte of a mark decides nothing yet, so the letter may neither be written nor dropped. The
// second call passes CC again because the first did not consume it.
TEST(Composition, MarkCutOffAfterTheLetterIsWaitedFor) {
    conversion c;
    const auto first = c.convert(E_circ + "\xCC", 10);
    EXPECT_EQ(first.result, failed);
    EXPECT_EQ(first.err, EINVAL);
    EXPECT_EQ(first.consumed, 2u);  // the letter is held, the cut-off mark is not consumed
    EXPECT_EQ(first.out, "");
    const auto second = c.convert("\xCC\x84", 10);
    EXPECT_EQ(hex(second.out), "88 62");
}

// A reset without enough room keeps the letter, so the caller can repeat it with more. The last
// reset writes nothing, which shows that the letter was released once it had been written.
TEST(Composition, ResetWritesTheHeldLetter) {
    conversion c;
    c.convert(E_circ, 10);
    const auto none = c.reset(1);
    EXPECT_EQ(none.result, failed);
    EXPECT_EQ(none.err, E2BIG);
    EXPECT_EQ(none.out, "");
    const auto done = c.reset(2);
    EXPECT_EQ(done.result, 0u);
    EXPECT_EQ(hex(done.out), "88 66");
    EXPECT_EQ(done.out_left, 0u);
    EXPECT_EQ(c.reset(2).out, "");
}

// With nowhere to write, dropping the letter would lose text. The reset still returns 0, and the
// mark in the next call completes the sequence as if the reset had not happened.
TEST(Composition, ResetWithoutOutputKeepsTheLetterHeld) {
    conversion c;
    c.convert(E_circ, 10);
    const char* in = nullptr;
    EXPECT_EQ(_icv_iconv(c.st, &in, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(hex(c.convert(macron, 10).out), "88 62");
}

// The composition read on its own: what it consumes, delivers and holds.
TEST(Composition, ReadDeliversTheLetterTheSequenceOrHoldsTheAttempt) {
    // Here held is the expected comp_buf_len, a number of values, while consumed is in input
    // bytes. A held letter counts as consumed although no value is delivered, and NO_INC tells the
    // caller so.
    struct read_case {
        std::string in;
        size_t consumed;
        uint32_t inc;
        unsigned held;
    };
    const read_case cases[] = {
        {E_circ + "A", 2, 0xCA, 0},                // broken: the letter alone
        {E_circ + macron + "A", 4, 0xffff0002, 0},  // complete: all of it
        {E_circ, 2, NO_INC, 1},                    // the input ends: held
        {"A" + macron, 1, 0x41, 0},                // cannot begin a sequence
    };
    for (const read_case& c : cases) {
        // A new conversion for each row, or the letter held by the third would join the input of
        // the fourth.
        conversion conv;
        // Starts as NO_INC, the same as the result of the holding row, so that row shows that
        // nothing was delivered in its place.
        uint32_t inc = NO_INC;
        const auto* in = reinterpret_cast<const unsigned char*>(c.in.data());
        EXPECT_EQ(generic_read_compose_char(conv.st, in, c.in.size(), &inc), c.consumed) << hex(c.in);
        EXPECT_EQ(inc, c.inc) << hex(c.in);
        EXPECT_EQ(conv.st->comp_buf_len, c.held) << hex(c.in);
        EXPECT_EQ(conv.st->_errno, 0);
    }
}

// The buffer length of 0 breaks the precondition. The text of the asserted condition is part of
// the pattern, so rewording it in compose_match means changing it here too.
TEST(Composition, MatchNeedsABufferAndATable) {
    uint32_t inc;
    const uint32_t buf[1] = {0xCA};
    EXPECT_DEATH(compose_match(unicode_comp_hk_tab, 4, buf, 0, &inc),
                 "compose_match: Assertion `buf_len && comp_len && inc' failed");
}

// ------------------------------------------------- illegal and non-identical

INSTANTIATE_TEST_SUITE_P(
    NonIdentical, Converts,
    testing::Values(
        convert_case{"Replaced", 0, "a" + a_umlaut + "b", "a?b", 2},
        convert_case{"Discarded", GEN_NON_ID_DISCARD, "a" + a_umlaut + "b", "ab", 2},
        convert_case{"AsEscapes", GEN_NON_ID_REPLACE_HEX, "a" + a_umlaut + "b", "aNI--C3NI--A4b", 2},
        convert_case{"ThreeByteAsEscapes", GEN_NON_ID_REPLACE_HEX, euro, "NI--E2NI--82NI--AC", 3},
        convert_case{"TwoCharacters", 0, a_umlaut + euro, "??", 5},
        convert_case{"DiscardBeatsEscapes", GEN_NON_ID_DISCARD | GEN_NON_ID_REPLACE_HEX, a_umlaut,
                     "", 2},
        convert_case{"TranslitWithoutLibrary", GEN_NON_ID_TRANSLIT, a_umlaut, "?", 2},
        convert_case{"IllegalBitsDoNotApply", GEN_ILLEGAL_DISCARD, a_umlaut, "?", 2},
        convert_case{"SurrogateAndBeyondUnicode", 0, "\xED\xA0\x80\xF4\x90\x80\x80", "??", 7},
        convert_case{"FiveByteForm", GEN_NON_ID_REPLACE_HEX, "\xF8\x88\x80\x80\x80",
                     "NI--F8NI--88NI--80NI--80NI--80", 5},
        convert_case{"NoFormBelowTheTable", 0, "\xC2\x80\xC2\xA1\xC2\xA2", "??\xA2\x46", 4}),
    by_name{});

// With GEN_NON_ID_STOP a character that no other bit handles stops the call
// where it stands, as illegal input does; the bits before it still decide.
struct non_id_stop_case {
    const char* name;
    unsigned flags;
    std::string in;
    std::string out;
    // Offset in the input of the character that stopped the conversion, not of the byte after it.
    size_t stopped_at;
};

class NonIdenticalStop : public testing::TestWithParam<non_id_stop_case> {};

// The split check matters for the failing case too: the output before the stop and the place of
// the stop must be the same however the input is cut.
TEST_P(NonIdenticalStop, StopsAtTheCharacterWholeAndInEverySplit) {
    const non_id_stop_case& c = GetParam();
    const hktest::outcome o = hktest::convert_whole(engine, static_cast<int>(c.flags), c.in);
    EXPECT_EQ(o.status, EILSEQ);
    EXPECT_EQ(hex(o.out), hex(c.out));
    EXPECT_EQ(o.stopped_at, c.stopped_at);
    EXPECT_EQ(hktest::check_split_invariance(engine, static_cast<int>(c.flags), c.in), "");
}

// In AfterAHeldLetter the letter is written before the stop, so the offset is 2 and nothing stays
// behind in the state. The translit bit alone does not save a character when no function supplies
// a result. In IllegalFirst the stop comes from the bad byte at offset 0, before the non-identical
// character is reached.
INSTANTIATE_TEST_SUITE_P(
    NonIdentical, NonIdenticalStop,
    testing::Values(
        non_id_stop_case{"AfterASCII", GEN_NON_ID_STOP, "a" + a_umlaut + "b", "a", 1},
        non_id_stop_case{"AfterAHeldLetter", GEN_NON_ID_STOP, E_circ + euro, "\x88\x66", 2},
        non_id_stop_case{"TranslitWithoutLibrary", GEN_NON_ID_STOP | GEN_NON_ID_TRANSLIT,
                         "ab" + euro, "ab", 2},
        non_id_stop_case{"IllegalFirst", GEN_NON_ID_STOP, "\xFF" + a_umlaut, "", 0}),
    by_name{});

// Compares each pair of flags with the same bit alone, so the stop bit must make no difference to
// output, status or count once another bit has dealt with the character.
TEST(NonIdentical, StopGivesWayToTheBitsBeforeIt) {
    for (unsigned bit : {GEN_NON_ID_DISCARD, GEN_NON_ID_REPLACE_HEX}) {
        const std::string in = "a" + a_umlaut;
        const int flags = static_cast<int>(bit | GEN_NON_ID_STOP);
        const hktest::outcome stop = hktest::convert_whole(engine, flags, in);
        const hktest::outcome plain = hktest::convert_whole(engine, static_cast<int>(bit), in);
        EXPECT_EQ(stop.status, 0);
        EXPECT_EQ(hex(stop.out), hex(plain.out));
        EXPECT_EQ(stop.count, plain.count);
    }
}

// Of several bits, discard comes before the replacement character and that before escapes. In
// BrokenSequenceAsEscapes the "A" that breaks the sequence is escaped along with E2 82, giving
// three escapes and no plain "A". The last row has both kinds: 80 becomes "?" through the illegal
// bit, while the other character is dropped and makes the count 2.
INSTANTIATE_TEST_SUITE_P(
    Illegal, Converts,
    testing::Values(
        convert_case{"Discarded", GEN_ILLEGAL_DISCARD, "A\xFF" "B", "AB", 0},
        convert_case{"Replaced", GEN_ILLEGAL_REPLACE_CHAR, "A\xFF" "B", "A?B", 0},
        convert_case{"AsEscapes", GEN_ILLEGAL_REPLACE_HEX, "A\xFF" "B", "AIL--FFB", 0},
        convert_case{"BrokenSequenceAsEscapes", GEN_ILLEGAL_REPLACE_HEX, "\xE2\x82" "A",
                     "IL--E2IL--82IL--41", 0},
        convert_case{"OverlongAsEscapes", GEN_ILLEGAL_REPLACE_HEX, "\xE0\x80\xAF",
                     "IL--E0IL--80IL--AF", 0},
        convert_case{"DiscardBeatsReplace", GEN_ILLEGAL_DISCARD | GEN_ILLEGAL_REPLACE_CHAR,
                     "A\xFF" "B", "AB", 0},
        convert_case{"ReplaceBeatsEscapes", GEN_ILLEGAL_REPLACE_CHAR | GEN_ILLEGAL_REPLACE_HEX,
                     "A\xFF" "B", "A?B", 0},
        convert_case{"NonIdenticalBitsDoNotApply", GEN_NON_ID_DISCARD | GEN_ILLEGAL_REPLACE_CHAR,
                     "\x80" + a_umlaut, "?", 2}),
    by_name{});

// The split check runs without a flag as well, since stopping is an outcome that must not depend
// on the cuts either.
TEST(Illegal, WithoutABitStopsTheCallAtTheBytes) {
    const hktest::outcome o = hktest::convert_whole(engine, 0, "A\xFF" "B");
    EXPECT_EQ(o.status, EILSEQ);
    EXPECT_EQ(o.out, "A");
    EXPECT_EQ(o.stopped_at, 1u);
    EXPECT_EQ(hktest::check_split_invariance(engine, 0, "A\xFF" "B"), "");
}

// One escaped byte takes six characters, "IL--FF", and there is room for five. Writing part of it
// would leave an escape that cannot be turned back into its byte.
TEST(Illegal, EscapesThatDoNotFitLeaveTheCharacterUnconsumed) {
    conversion c(GEN_ILLEGAL_REPLACE_HEX);
    const auto r = c.convert("\xFF", 5);
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(r.consumed, 0u);
    EXPECT_EQ(r.out, "");
}

TEST(HexString, SixValuesPerByte) {
    conversion c;
    uint32_t buf[INC_BUF_VALUES];
    // A value that neither call gives, so a length that was not stored would be noticed, above all
    // the 0 of the second call.
    size_t len = 99;
    const unsigned char bytes[] = {0x0F, 0xA0};
    replace_with_hex_string(c.st, buf, &len, bytes, 2, 0);
    // The length is in bytes: 2 input bytes times 6 values times 4 bytes each makes 48.
    ASSERT_EQ(len, 48u);
    // Held as uint32_t to match the layout of the buffer, because memcmp compares whole values and
    // not characters. The digits are upper case and a leading zero is kept.
    const uint32_t expected[] = {'I', 'L', '-', '-', '0', 'F', 'I', 'L', '-', '-', 'A', '0'};
    EXPECT_EQ(std::memcmp(buf, expected, sizeof expected), 0);
    replace_with_hex_string(c.st, buf, &len, bytes, 0, 1);
    EXPECT_EQ(len, 0u);
}

// ---------------------------------------------------------------- transliteration

// Stand-ins for the library's function, set straight into the state.
int translit_to_ae(uint32_t* out, unsigned* out_len, const uint32_t*, unsigned) {
    // The length these functions report is in bytes, so two values make 8. A return of 1 offers
    // the result and 0 declines.
    out[0] = 'a';
    out[1] = 'e';
    *out_len = 8;
    return 1;
}
int translit_to_nothing(uint32_t*, unsigned* out_len, const uint32_t*, unsigned) {
    *out_len = 0;
    // Accepting with a length of 0 is a valid answer and means that the character disappears,
    // unlike the refusal below, which leads to "?".
    return 1;
}
int translit_declines(uint32_t*, unsigned*, const uint32_t*, unsigned) { return 0; }
int translit_second_without_form(uint32_t* out, unsigned* out_len, const uint32_t*, unsigned) {
    // This first value could be written, but the result is taken whole or not at all, so no "a"
    // may appear.
    out[0] = 'a';
    out[1] = 0xE4;  // "ä" again: no Big5 form
    *out_len = 8;
    return 1;
}
int translit_too_long(uint32_t* out, unsigned* out_len, const uint32_t*, unsigned) {
    // Twelve values are claimed and just one is set, so the length has to be refused before the
    // values are used.
    out[0] = 'x';
    *out_len = 48;
    return 1;
}
int translit_split_value(uint32_t* out, unsigned* out_len, const uint32_t*, unsigned) {
    // Six bytes are one and a half values, which no whole number of characters can give.
    out[0] = 'x';
    *out_len = 6;
    return 1;
}
int translit_eleven(uint32_t* out, unsigned* out_len, const uint32_t*, unsigned) {
    // The longest result these cases accept: 11 values are 44 bytes, while the 48 above are too
    // many.
    for (int i = 0; i < 11; ++i) out[i] = static_cast<uint32_t>('a' + i);
    *out_len = 44;
    return 1;
}

struct translit_case {
    const char* name;
    translit_fn_t fn;
    unsigned flags;
    std::string out;
};

class Translit : public testing::TestWithParam<translit_case> {};

// The result is 2 in every row: the character counts as non-identical whatever was done with it.
// The angle brackets show that its neighbours are kept, also when nothing stands between them.
TEST_P(Translit, TakesTheResultWholeOrTheReplacement) {
    const translit_case& t = GetParam();
    conversion c(t.flags);
    // Put into the state directly, so the test needs no transliteration library.
    c.st->translit_fn = t.fn;
    const auto r = c.convert("<" + a_umlaut + ">", 64);
    EXPECT_EQ(r.result, 2u);
    EXPECT_EQ(r.out, "<" + t.out + ">");
}

// The function is used only with its flag set, and even then after the discard and escape bits,
// which win when they are set as well. Any result that is declined, malformed or not fully
// mappable falls back to "?".
INSTANTIATE_TEST_SUITE_P(
    Cases, Translit,
    testing::Values(translit_case{"Transliterated", translit_to_ae, GEN_NON_ID_TRANSLIT, "ae"},
                    translit_case{"Eleven", translit_eleven, GEN_NON_ID_TRANSLIT, "abcdefghijk"},
                    translit_case{"Dropped", translit_to_nothing, GEN_NON_ID_TRANSLIT, ""},
                    translit_case{"Declined", translit_declines, GEN_NON_ID_TRANSLIT, "?"},
                    translit_case{"SecondWithoutForm", translit_second_without_form,
                                  GEN_NON_ID_TRANSLIT, "?"},
                    translit_case{"LengthBeyondTheArray", translit_too_long, GEN_NON_ID_TRANSLIT, "?"},
                    translit_case{"LengthSplitsAValue", translit_split_value, GEN_NON_ID_TRANSLIT, "?"},
                    translit_case{"BitNotSet", translit_to_ae, 0, "?"},
                    translit_case{"EscapesWin", translit_to_ae,
                                  GEN_NON_ID_TRANSLIT | GEN_NON_ID_REPLACE_HEX, "NI--C3NI--A4"},
                    translit_case{"DiscardWins", translit_to_ae,
                                  GEN_NON_ID_TRANSLIT | GEN_NON_ID_DISCARD, ""}),
    by_name{});

// ---------------------------------------------------------------- held characters

TEST(HeldCharacters, ConvertToTargetCodes) {
    conversion c;
    uint32_t out[6];
    size_t len = 99;
    const uint32_t held[] = {'I', 'L', '-'};
    // Both lengths are in bytes, so three values go in as 12. ASCII characters keep their numbers,
    // while the letter further down turns into its Big5 code.
    incs_to_incs(c.st, out, &len, held, sizeof held);
    EXPECT_EQ(len, 12u);
    EXPECT_EQ(out[0], 0x49u);
    EXPECT_EQ(out[1], 0x4Cu);
    EXPECT_EQ(out[2], 0x2Du);
    const uint32_t letter[] = {0xCA};
    incs_to_incs(c.st, out, &len, letter, 4);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(out[0], 0x8866u);
    // An empty input must still store a length, or the 4 of the call before would remain.
    incs_to_incs(c.st, out, &len, letter, 0);
    EXPECT_EQ(len, 0u);
}

// A character is held only if it can be written later, so one without a target code means that the
// state is corrupt and the process ends. The pattern leaves the line number open but fixes the
// file path and the condition.
TEST(HeldCharacters, WithoutATargetFormBreakAnInvariant) {
    conversion c;
    uint32_t out[6];
    size_t len;
    const uint32_t no_form[] = {0xE4};
    EXPECT_DEATH(incs_to_incs(c.st, out, &len, no_form, 4),
                 "generic_iconv/generic_iconv.cpp:[0-9]+: incs_to_incs: Assertion `ret_len > 0' failed");
}

// ---------------------------------------------------------------- reset

TEST(Reset, FreshConversionWritesNothing) {
    conversion c;
    const auto r = c.reset(4);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.out_left, 4u);
    // A null output buffer and, in the call after, a null pointer to it are both accepted, and the
    // room stays as it was.
    char* out = nullptr;
    size_t left = 4;
    EXPECT_EQ(_icv_iconv(c.st, nullptr, nullptr, &out, &left), 0u);
    EXPECT_EQ(_icv_iconv(c.st, nullptr, nullptr, nullptr, &left), 0u);
    EXPECT_EQ(left, 4u);
}

// The count belongs to the call that returned it. A reset that passed on the 2 would make the
// caller add it twice.
TEST(Reset, NeverReturnsTheCountOfTheCallBefore) {
    conversion c;
    EXPECT_EQ(c.convert(a_umlaut, 4).result, 2u);
    EXPECT_EQ(c.reset(4).result, 0u);
}

TEST(Reset, LeavesTheInputCountAlone) {
    conversion c;
    const char* in = nullptr;
    // An odd value on purpose: with no input buffer the number means nothing, and the reset must
    // neither use nor change it.
    size_t inleft = 12345;
    char buf[4];
    char* out = buf;
    size_t outleft = 4;
    EXPECT_EQ(_icv_iconv(c.st, &in, &inleft, &out, &outleft), 0u);
    EXPECT_EQ(inleft, 12345u);
}

TEST(Reset, ReinitialisesThePrivateData) {
    conversion c;
    auto* words = static_cast<uint32_t*>(c.st->from_enc_udata);
    // Spoils the first word so that the re-initialisation can be seen. The block itself must stay
    // where it is; only its contents go back to their starting value.
    words[0] = 0xFFFFFFFF;
    const char* in = nullptr;
    EXPECT_EQ(_icv_iconv(c.st, &in, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(c.st->from_enc_udata, words);
    EXPECT_EQ(words[0], 0xFFFFF000u);
}

// A target like BIG5-HKSCS that writes one reset byte "!" and wants room for it.
size_t reset_byte(generic_iconv_state* st, unsigned char* out, size_t left) {
    if (left < 1) {
        // A return of 0 alone would look like having nothing to write, so the lack of room is
        // reported through _errno.
        st->_errno = E2BIG;
        return 0;
    }
    out[0] = '!';
    return 1;
}

// What a reset with the given room must write, and how many values must still be held in each of
// the two buffers afterwards.
struct reset_row {
    const char* name;
    size_t room;
    std::string written;
    unsigned hex_left;
    unsigned comp_left;
};

class ResetPartialProgress : public testing::TestWithParam<reset_row> {};

// Escape characters "NI-" and the letter Ê held at once (set up directly:
// the loop never holds both), then reset bytes from the target.
TEST_P(ResetPartialProgress, KeepsWhatWasWrittenAndHoldsTheRest) {
    const reset_row& row = GetParam();
    // A copy, so that the descriptor shared with the other tests keeps its own reset. It is
    // declared before the conversion and so outlives it, as the state points to it.
    encoding_desc target = big5hk2008_desc;
    target.output_reset = reset_byte;
    conversion c;
    c.st->to_enc = &target;
    const uint32_t escape[] = {'N', 'I', '-'};
    std::memcpy(c.st->hex_buf, escape, sizeof escape);
    // Counted in values, whereas the memcpy above needs the size in bytes, 12.
    c.st->hex_buf_len = 3;
    c.st->comp_buf[0] = 0xCA;
    c.st->comp_buf_len = 1;
    auto* words = static_cast<uint32_t*>(c.st->from_enc_udata);
    // A marker that only a completed reset may overwrite.
    words[0] = 0xFFFFFFFF;

    const auto r = c.reset(row.room);
    EXPECT_EQ(hex(r.out), hex(row.written));
    EXPECT_EQ(r.out_left, row.room - row.written.size());
    EXPECT_EQ(c.st->hex_buf_len, row.hex_left);
    EXPECT_EQ(c.st->comp_buf_len, row.comp_left);
    // The name is a C string, so one side has to be a std::string for the text to be compared and
    // not the pointers.
    if (row.name == std::string("AllFit")) {
        EXPECT_EQ(r.result, 0u);
        EXPECT_EQ(words[0], 0xFFFFF000u);
    } else {
        EXPECT_EQ(r.result, failed);
        EXPECT_EQ(r.err, E2BIG);
        EXPECT_EQ(words[0], 0xFFFFFFFFu);  // not re-initialised
    }
}

// The reset works in three steps of 3, 2 and 1 bytes, each written whole or not at all: the escape
// characters, the letter, the reset byte. Room 4 takes the first step and leaves one byte, too
// little for 88 66, so the letter stays held. Room 5 lacks only the byte for "!", and 6 is enough
// for everything. What has been written is released at once, so repeating the reset does not write
// it again.
INSTANTIATE_TEST_SUITE_P(
    Rows, ResetPartialProgress,
    testing::Values(reset_row{"EscapeCharacters", 2, "", 3, 1},
                    reset_row{"CompositionCharacters", 4, "NI-", 0, 1},
                    reset_row{"ResetBytes", 5, "NI-\x88\x66", 0, 0},
                    reset_row{"AllFit", 6, "NI-\x88\x66!", 0, 0}),
    by_name{});

// With one descriptor on both sides there is no mapping through which a held letter could be
// written. The loop does not hold one in that case, so the test has to place it in the state by
// hand.
TEST(Reset, HeldCompositionWithSameEncodingsBreaksAnInvariant) {
    generic_iconv_state st{};
    st.from_enc = &utf8_desc;
    st.to_enc = &utf8_desc;
    st.comp_buf[0] = 0xCA;
    st.comp_buf_len = 1;
    char buf[8];
    char* out = buf;
    size_t left = sizeof buf;
    EXPECT_DEATH(_generic_iconv(&st, nullptr, nullptr, &out, &left),
                 "generic_iconv_reset: Assertion `st->from_enc != st->to_enc' failed");
}

}  // namespace
