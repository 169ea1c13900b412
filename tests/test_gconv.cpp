// The module for glibc's iconv as programs use it: iconv_open, iconv and
// iconv_close of the C library, with GCONV_PATH at the build tree's module,
// which transliterates with the build tree's stand-in library. glibc's own
// BIG5-HKSCS module is the reference where the two agree by design.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "helpers/conversion.h"
#include "helpers/split_convert.h"

namespace {

// glibc reads GCONV_PATH at the first iconv_open of the process.
const bool gconv_path_set =
    setenv("GCONV_PATH", HKCONV_BINARY_DIR "/lib/gconv", 1) == 0;

constexpr size_t failed = static_cast<size_t>(-1);
const std::string ours = "BIG5-HKSCS2008";

// One iconv(3) call on a fresh or given descriptor, as the caller sees it.
struct call {
    size_t result;
    int err;
    std::string out;
    size_t consumed;
};

call convert(iconv_t cd, const std::string& in, size_t room) {
    std::string buf(room + 1, '\x7E');
    char* inp = const_cast<char*>(in.data());
    size_t inleft = in.size();
    char* out = buf.data();
    size_t outleft = room;
    errno = 0;
    const size_t r = iconv(cd, &inp, &inleft, &out, &outleft);
    const int err = r == failed ? errno : 0;
    EXPECT_EQ(buf[room], '\x7E') << "written past the room";
    EXPECT_EQ(static_cast<size_t>(out - buf.data()) + outleft, room);
    EXPECT_EQ(static_cast<size_t>(inp - in.data()) + inleft, in.size());
    return {r, err, std::string(buf.data(), static_cast<size_t>(out - buf.data())),
            static_cast<size_t>(inp - in.data())};
}

call flush(iconv_t cd, size_t room) {
    std::string buf(room + 1, '\x7E');
    char* out = buf.data();
    size_t outleft = room;
    errno = 0;
    const size_t r = iconv(cd, nullptr, nullptr, &out, &outleft);
    const int err = r == failed ? errno : 0;
    EXPECT_EQ(buf[room], '\x7E') << "written past the room";
    return {r, err, std::string(buf.data(), static_cast<size_t>(out - buf.data())), 0};
}

struct descriptor {
    iconv_t cd;
    descriptor(const std::string& to, const std::string& from)
        : cd(iconv_open(to.c_str(), from.c_str())) {}
    ~descriptor() {
        if (ok()) iconv_close(cd);
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

// The whole input in one call with ample room, then a flush; the output of
// both.
call whole(const std::string& to, const std::string& from, const std::string& in) {
    descriptor d(to, from);
    EXPECT_TRUE(d.ok()) << from << " to " << to;
    if (!d.ok()) return {failed, errno, "", 0};
    call c = convert(d.cd, in, hktest::ample_room(in.size()));
    if (c.result != failed) c.out += flush(d.cd, 64).out;
    return c;
}

std::string glibc_name(const std::string& name) { return name == ours ? "BIG5-HKSCS" : name; }

// ----------------------------------------------- results, errors, positions

struct result_case {
    const char* name;
    const char* from;
    const char* to;  // our name; glibc's module is run with its own name
    std::string in;
    size_t room;
    size_t result;
    int err;
    std::string out;
    size_t consumed;
    bool as_glibc;  // glibc's module gives the same
};

// Cases print as their names (their bytes include padding).
void PrintTo(const result_case& c, std::ostream* os) { *os << c.name; }

class GconvResults : public testing::TestWithParam<result_case> {};

TEST_P(GconvResults, GiveTheResultErrnoAndPointers) {
    const result_case& c = GetParam();
    for (bool reference : {false, true}) {
        if (reference && !c.as_glibc) continue;
        const auto name = [&](const char* n) { return reference ? glibc_name(n) : std::string(n); };
        descriptor d(name(c.to), name(c.from));
        ASSERT_TRUE(d.ok());
        const call r = convert(d.cd, c.in, c.room);
        const char* who = reference ? "glibc's module" : "our module";
        EXPECT_EQ(r.result, c.result) << who;
        EXPECT_EQ(r.err, c.err) << who;
        EXPECT_EQ(hktest::hex(r.out), hktest::hex(c.out)) << who;
        EXPECT_EQ(r.consumed, c.consumed) << who;
    }
}

const std::string E_circ = "\xC3\x8A";  // U+00CA, Big5 88 66
const std::string macron = "\xCC\x84";  // U+0304
const std::string a_umlaut = "\xC3\xA4";
const std::string euro = "\xE2\x82\xAC";
const std::string trade = "\xE2\x84\xA2";
const std::string middle = "\xE4\xB8\xAD";  // U+4E2D, Big5 A4 A4

INSTANTIATE_TEST_SUITE_P(
    Forward, GconvResults,
    testing::Values(
        result_case{"Converts", "UTF-8", "BIG5-HKSCS2008", "a" + middle, 16, 0, 0, "a\xA4\xA4", 4,
                    true},
        result_case{"NoFormStopsAtIt", "UTF-8", "BIG5-HKSCS2008", "a" + a_umlaut + "b", 16,
                    failed, EILSEQ, "a", 1, true},
        result_case{"InvalidStopsAtIt", "UTF-8", "BIG5-HKSCS2008", "a\xFF" "b", 16, failed,
                    EILSEQ, "a", 1, true},
        result_case{"CutOffAtTheEnd", "UTF-8", "BIG5-HKSCS2008", "a\xE4\xB8", 16, failed, EINVAL,
                    "a", 1, true},
        result_case{"NoRoomForTheNext", "UTF-8", "BIG5-HKSCS2008", "a" + middle, 2, failed, E2BIG,
                    "a", 1, true},
        result_case{"LetterAndMarkComposed", "UTF-8", "BIG5-HKSCS2008", "a" + E_circ + macron, 16,
                    0, 0, "a\x88\x62", 5, true},
        result_case{"LetterHeldAtTheEnd", "UTF-8", "BIG5-HKSCS2008", "a" + E_circ, 16, 0, 0, "a",
                    3, true},
        result_case{"LetterWrittenBeforeTheNext", "UTF-8", "BIG5-HKSCS2008", E_circ + "b", 16, 0,
                    0, "\x88\x66" "b", 3, true},
        // Ours keeps the letter in the input when what decides it does not
        // fit; glibc's takes it into its state.
        result_case{"LetterStaysInTheInputWithoutRoom", "UTF-8", "BIG5-HKSCS2008",
                    "a" + E_circ + "b", 2, failed, E2BIG, "a", 1, false},
        result_case{"TranslitCountsEachCharacter", "UTF-8", "BIG5-HKSCS2008//TRANSLIT",
                    "a" + a_umlaut + "b" + euro + "c" + trade, 32, 3, 0, "aabEURcTM", 11, false},
        result_case{"TranslitWithoutAFormGivesTheReplacement", "UTF-8",
                    "BIG5-HKSCS2008//TRANSLIT", "a\xF0\x9F\x98\x80" "b", 32, 1, 0, "a?b", 6, true},
        result_case{"TranslitStillStopsAtInvalidInput", "UTF-8", "BIG5-HKSCS2008//TRANSLIT",
                    "a\xFF" "b", 16, failed, EILSEQ, "a", 1, true},
        result_case{"IgnoreSkipsAndReportsAtTheEnd", "UTF-8", "BIG5-HKSCS2008//IGNORE",
                    "a" + a_umlaut + "b\xFF" "c", 16, failed, EILSEQ, "abc", 6, true},
        result_case{"TranslitThenIgnore", "UTF-8", "BIG5-HKSCS2008//TRANSLIT//IGNORE",
                    "a\xF0\x9F\x98\x80" "b\xFF" "c", 16, failed, EILSEQ, "a?bc", 8, true},
        // The report of the skip comes first; the cut-off character waits.
        result_case{"IgnoreReportsBeforeACutOffCharacter", "UTF-8", "BIG5-HKSCS2008//IGNORE",
                    "a" + euro + "\xE4\xB8", 16, failed, EILSEQ, "a", 4, true}),
    hktest::by_name{});

INSTANTIATE_TEST_SUITE_P(
    Reverse, GconvResults,
    testing::Values(
        result_case{"Converts", "BIG5-HKSCS2008", "UTF-8", "a\xA4\xA4\x87\x40", 16, 0, 0,
                    "a" + middle + "\xE4\x8F\xB0", 5, true},
        result_case{"ComposedIsTwoCharacters", "BIG5-HKSCS2008", "UTF-8", "a\x88\x62" "b", 16, 0,
                    0, "a" + E_circ + macron + "b", 4, true},
        result_case{"InvalidLeadStops", "BIG5-HKSCS2008", "UTF-8", "a\x80" "b", 16, failed,
                    EILSEQ, "a", 1, false},
        result_case{"InvalidTrailStops", "BIG5-HKSCS2008", "UTF-8", "a\xA4\x20" "b", 16, failed,
                    EILSEQ, "a", 1, true},
        result_case{"CutOffLead", "BIG5-HKSCS2008", "UTF-8", "a\xA4", 16, failed, EINVAL, "a", 1,
                    true},
        // Written whole or not at all, where glibc's writes the letter and
        // keeps the mark for later.
        result_case{"ComposedWrittenWholeOrNotAtAll", "BIG5-HKSCS2008", "UTF-8", "a\x88\x62", 3,
                    failed, E2BIG, "a", 1, false},
        result_case{"IgnoreSkipsTheInvalidSequence", "BIG5-HKSCS2008", "UTF-8//IGNORE",
                    "a\xFF" "b\xA4\xA4", 16, failed, EILSEQ, "ab" + middle, 5, true}),
    hktest::by_name{});

// ------------------------------------------------------ the held letter

TEST(GconvHeldLetter, IsWrittenByTheFlushAndDroppedByAReset) {
    for (const std::string& name : {ours, std::string("BIG5-HKSCS")}) {
        descriptor d(name, "UTF-8");
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(convert(d.cd, "a" + E_circ, 16).out, "a");
        const call tight = flush(d.cd, 1);
        EXPECT_EQ(tight.result, failed) << name;
        EXPECT_EQ(tight.err, E2BIG) << name;
        EXPECT_EQ(tight.out, "") << name;
        const call flushed = flush(d.cd, 2);
        EXPECT_EQ(flushed.result, 0u) << name;
        EXPECT_EQ(hktest::hex(flushed.out), "88 66") << name;
        EXPECT_EQ(flush(d.cd, 16).out, "") << name;

        EXPECT_EQ(convert(d.cd, E_circ, 16).out, "");
        errno = 0;
        EXPECT_EQ(iconv(d.cd, nullptr, nullptr, nullptr, nullptr), 0u);
        EXPECT_EQ(flush(d.cd, 16).out, "") << name << ": the reset dropped the letter";
    }
}

TEST(GconvHeldLetter, WaitsAcrossCallsForItsMark) {
    descriptor d(ours, "UTF-8");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(convert(d.cd, "x" + E_circ, 16).out, "x");
    EXPECT_EQ(hktest::hex(convert(d.cd, macron + "y", 16).out), "88 62 79");
    EXPECT_EQ(convert(d.cd, E_circ, 16).out, "");
    EXPECT_EQ(hktest::hex(convert(d.cd, "z", 16).out), "88 66 7A");
}

// ------------------------------------------ every split, every output room

// Descriptors for the split helper: the pair is the template's, the
// behaviour word says which suffix the target name gets. Under //IGNORE a
// call that reports a skip (-1, EILSEQ) counts here as a success, or as a
// call to be made again when input is left, so that pieces compare with the
// whole; the handle remembers that the report came.
enum suffix : int { plain = 0, translit = 1, ignore = 2 };

struct handle {
    iconv_t cd;
    bool ignore;
    bool reported;
};

int unreported_ignores = 0;

template <const char* From, const char* To>
void* open_pair(int flags, void*) {
    std::string to = To;
    if (flags == translit) to += "//TRANSLIT";
    if (flags == ignore) to += "//IGNORE";
    const iconv_t cd = iconv_open(to.c_str(), From);
    if (cd == reinterpret_cast<iconv_t>(-1)) return reinterpret_cast<void*>(-1);
    return new handle{cd, flags == ignore, false};
}

size_t convert_handle(void* h, const char** inbuf, size_t* inleft, char** outbuf,
                      size_t* outleft) {
    auto* hd = static_cast<handle*>(h);
    const size_t r = iconv(hd->cd, const_cast<char**>(inbuf), inleft, outbuf, outleft);
    if (r != failed || errno != EILSEQ || !hd->ignore) return r;
    // Under //IGNORE nothing stops at EILSEQ: it reports skips, also from a
    // call that ended early (a cut-off character, a full buffer) when a
    // step before ours stopped there. The rest is for the next call.
    hd->reported = true;
    if (*inleft == 0) return 0;
    errno = E2BIG;
    return r;
}

void close_handle(void* h) {
    auto* hd = static_cast<handle*>(h);
    if (hd->ignore && !hd->reported) ++unreported_ignores;
    iconv_close(hd->cd);
    delete hd;
}

template <const char* From, const char* To>
hktest::entry_points pair_entry() {
    return {open_pair<From, To>, convert_handle, close_handle};
}

constexpr char utf8_name[] = "UTF-8";
constexpr char big5_name[] = "BIG5-HKSCS2008";
constexpr char utf16_name[] = "UTF-16LE";
constexpr char gb18030_name[] = "GB18030";

struct split_case {
    const char* name;
    hktest::entry_points (*entry)();
    int suffix;
    std::string in;
    bool reports_skip;
};

void PrintTo(const split_case& c, std::ostream* os) { *os << c.name; }

class GconvSplits : public testing::TestWithParam<split_case> {};

TEST_P(GconvSplits, GiveTheWholeConversionsOutput) {
    const split_case& c = GetParam();
    const hktest::entry_points ep = c.entry();
    unreported_ignores = 0;
    EXPECT_EQ(hktest::check_split_invariance(ep, c.suffix, c.in, 8), "");
    // Under //IGNORE every conversion of the check, however split, reported
    // its skips.
    if (c.reports_skip) {
        EXPECT_EQ(unreported_ignores, 0);
    }
}

std::string utf16le(const std::string& utf8_text) {
    const call c = whole("UTF-16LE", "UTF-8", utf8_text);
    EXPECT_EQ(c.result, 0u);
    return c.out;
}

const std::string mixed = "a" + middle + E_circ + macron + "\xF0\xA0\x80\xA1" + E_circ;
const std::string big5_mixed = "a\xA4\xA4\x88\x62\x9C\x71\x88\x66" "b";

INSTANTIATE_TEST_SUITE_P(
    Pairs, GconvSplits,
    testing::Values(
        split_case{"Utf8ToBig5", pair_entry<utf8_name, big5_name>, plain, mixed, false},
        split_case{"Utf8ToBig5NoForm", pair_entry<utf8_name, big5_name>, plain,
                   "ab" + a_umlaut + "c", false},
        split_case{"Utf8ToBig5Invalid", pair_entry<utf8_name, big5_name>, plain, "ab\xFF" "c",
                   false},
        split_case{"Utf8ToBig5Translit", pair_entry<utf8_name, big5_name>, translit,
                   "a" + euro + E_circ + a_umlaut + "b", false},
        split_case{"Utf8ToBig5Ignore", pair_entry<utf8_name, big5_name>, ignore,
                   "a" + euro + E_circ + "\xFF" + middle, true},
        split_case{"Big5ToUtf8", pair_entry<big5_name, utf8_name>, plain, big5_mixed, false},
        split_case{"Big5ToUtf8Invalid", pair_entry<big5_name, utf8_name>, plain, "a\xA4\x20" "b",
                   false},
        split_case{"Big5ToUtf8Ignore", pair_entry<big5_name, utf8_name>, ignore,
                   "a\x80\x88\x62\xFF" "b", true},
        // Through glibc's pivot, with steps of glibc's loaded modules
        // before and after ours.
        split_case{"Utf16ToBig5", pair_entry<utf16_name, big5_name>, plain, utf16le(mixed), false},
        split_case{"Big5ToUtf16", pair_entry<big5_name, utf16_name>, plain, big5_mixed, false},
        split_case{"Big5ToGb18030", pair_entry<big5_name, gb18030_name>, plain, big5_mixed, false},
        split_case{"Big5ToUtf16Ignore", pair_entry<big5_name, utf16_name>, ignore,
                   "a\x80\x88\x62\xFF" "b", true}),
    hktest::by_name{});

// Long texts, so that the step's vector blocks fill and end at every kind
// of character: cut into calls, each with output room of every size up to
// some blocks' worth, plain, with //TRANSLIT and with //IGNORE, they give
// what the whole conversion gives; where glibc's module converts the same
// characters alike, the whole equals its output.
std::string repeated_text(const std::vector<std::string>& cycle, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += cycle[i % cycle.size()];
    return s;
}

const std::string han_cycle = repeated_text({middle, "\xE4\xB8\x80", "\xE4\xB8\x81"}, 3);
const std::string plane2 = "\xF0\xA0\x80\xA1";

struct long_case {
    const char* name;
    std::string in;
    bool as_glibc;
};

void PrintTo(const long_case& c, std::ostream* os) { *os << c.name; }

class GconvLongTexts : public testing::TestWithParam<long_case> {};

TEST_P(GconvLongTexts, GiveTheWholeConversionsOutputWithAnyRoom) {
    const long_case& c = GetParam();
    const hktest::entry_points ep = pair_entry<utf8_name, big5_name>();
    if (c.as_glibc) {
        const call theirs = whole("BIG5-HKSCS", "UTF-8", c.in);
        const call mine = whole(ours, "UTF-8", c.in);
        EXPECT_EQ(hktest::hex(mine.out), hktest::hex(theirs.out));
        EXPECT_EQ(mine.result, 0u);
    }
    std::vector<size_t> rooms;
    for (size_t room = 1; room <= 140; ++room) rooms.push_back(room);
    for (size_t room : {255, 256, 257, 511, 512, 513, 1000}) rooms.push_back(room);
    const std::vector<size_t> cuts = {c.in.size() / 3 + 1, c.in.size() / 2 + 2};
    for (const int flags : {int{plain}, int{translit}, int{ignore}}) {
        const hktest::outcome want = hktest::convert_whole(ep, flags, c.in);
        for (const size_t room : rooms) {
            const hktest::outcome got = hktest::convert_pieces(ep, flags, c.in, cuts, room);
            ASSERT_EQ(hktest::hex(got.out), hktest::hex(want.out))
                << "flags " << flags << " room " << room;
            ASSERT_EQ(got.status, want.status) << "flags " << flags << " room " << room;
            ASSERT_EQ(got.stopped_at, want.stopped_at) << "flags " << flags << " room " << room;
            // Irreversible conversions: each call's own count, lost with
            // the calls that fail (a full buffer).
            if (got.failed_calls == 0)
                ASSERT_EQ(got.count, want.count) << "flags " << flags << " room " << room;
            else
                ASSERT_LE(got.count, want.count) << "flags " << flags << " room " << room;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, GconvLongTexts,
    testing::Values(
        long_case{"AsciiThenHan", std::string(700, 'a') + repeated_text({han_cycle}, 150), true},
        long_case{"MostlyAscii", repeated_text({"The ", "text ", middle, " goes\n"}, 500), true},
        long_case{"HanAndPlaneTwo", repeated_text({han_cycle, plane2, "x"}, 200), true},
        long_case{"LettersAmong",
                  repeated_text({std::string(90, 'b'), E_circ + macron, han_cycle, E_circ, "c",
                                 middle, E_circ},
                                60),
                  false},
        long_case{"NoFormAfterBlocks",
                  std::string(600, 'd') + repeated_text({han_cycle}, 100) + a_umlaut + euro +
                      std::string(300, 'e'),
                  false},
        long_case{"InvalidAfterBlocks",
                  repeated_text({han_cycle, "f"}, 300) + "\xFF" + std::string(200, 'g'), false}),
    hktest::by_name{});

// ------------------------------------------- chains through glibc's pivot

// BIG5-HKSCS2008 to and from other code sets gives what going through
// UTF-8 gives: to X is ours to UTF-8 then glibc's to X; from X is glibc's
// to UTF-8 then ours.
struct chain_case {
    const char* other;
    std::string text;  // UTF-8, all of it in the other code set
};

void PrintTo(const chain_case& c, std::ostream* os) { *os << c.other; }

class GconvChains : public testing::TestWithParam<chain_case> {};

TEST_P(GconvChains, GoTheWayOfUtf8BothWays) {
    const chain_case& c = GetParam();
    const call big5 = whole(ours, "UTF-8", c.text);
    ASSERT_EQ(big5.result, 0u) << hktest::hex(big5.out);
    const call other = whole(c.other, "UTF-8", c.text);
    ASSERT_EQ(other.result, 0u);

    const call to_other = whole(c.other, ours, big5.out);
    EXPECT_EQ(to_other.result, 0u);
    EXPECT_EQ(hktest::hex(to_other.out), hktest::hex(other.out));

    const call from_other = whole(ours, c.other, other.out);
    EXPECT_EQ(from_other.result, 0u);
    EXPECT_EQ(hktest::hex(from_other.out), hktest::hex(big5.out));
}

const std::string hk_text = "Hong Kong " + middle + E_circ + macron + "\xF0\xA0\x80\xA1" +
                            "\xE4\x8F\xB0" + E_circ + "\n";

INSTANTIATE_TEST_SUITE_P(Others, GconvChains,
                         testing::Values(chain_case{"UTF-16", hk_text},
                                         chain_case{"UTF-16LE", hk_text},
                                         chain_case{"UCS-4", hk_text},
                                         chain_case{"UCS-4LE", hk_text},
                                         chain_case{"GB18030", hk_text},
                                         chain_case{"ISO-8859-1", "Caf\xC3\xA9 " + E_circ + "\n"}),
                         [](const auto& p) {
                             std::string n = p.param.other;
                             std::erase(n, '-');
                             return n;
                         });

TEST(GconvChains, StopAtACharacterTheOtherSideLacks) {
    descriptor d("ISO-8859-1", ours);
    ASSERT_TRUE(d.ok());
    const call c = convert(d.cd, "a\xA4\xA4" "b", 16);
    EXPECT_EQ(c.result, failed);
    EXPECT_EQ(c.err, EILSEQ);
    EXPECT_EQ(c.out, "a");
    EXPECT_EQ(c.consumed, 1u);
}

// --------------------------------------------------------------- names

TEST(GconvNames, OursOpenAndGlibcsStayGlibcs) {
    for (const char* name : {"BIG5-HKSCS2008", "BIG5-HKSCS:2008", "BIG5HKSCS2008",
                             "big5-hkscs2008"}) {
        const call c = whole(name, "UTF-8", "a" + middle);
        EXPECT_EQ(c.result, 0u) << name;
        EXPECT_EQ(hktest::hex(c.out), "61 A4 A4") << name;
    }
    // A composed character with room for its first half tells the modules
    // apart: glibc's writes the letter and keeps the mark.
    for (const char* name : {"BIG5-HKSCS", "BIG5HKSCS"}) {
        descriptor d("UTF-8", name);
        ASSERT_TRUE(d.ok());
        const call c = convert(d.cd, "a\x88\x62", 3);
        EXPECT_EQ(c.consumed, 3u) << name << " is not glibc's module";
    }
}

std::set<std::string> names_in(const std::string& path) {
    std::ifstream f(path);
    std::set<std::string> names;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream words(line);
        std::string kind, from, to;
        if (!(words >> kind >> from >> to)) continue;
        if (kind == "alias") names.insert(from);
        if (kind == "module") {
            names.insert(from);
            names.insert(to);
        }
    }
    return names;
}

TEST(GconvNames, NoNameOfOursIsOneOfGlibcs) {
    const std::set<std::string> mine = names_in(HKCONV_SOURCE_DIR "/gconv/gconv-modules");
    ASSERT_TRUE(mine.contains("BIG5-HKSCS2008//"));
    std::set<std::string> glibcs;
    for (const char* f : {"/gconv-modules", "/gconv-modules.d/gconv-modules-extra.conf"}) {
        const std::set<std::string> n = names_in(std::string(HKCONV_GLIBC_GCONV_DIR) + f);
        glibcs.insert(n.begin(), n.end());
    }
    ASSERT_TRUE(glibcs.contains("BIG5-HKSCS//"));
    for (const std::string& name : mine) {
        if (name == "INTERNAL" || name == "ISO-10646/UTF8/") continue;  // the sides we join
        EXPECT_FALSE(glibcs.contains(name)) << name << " is glibc's";
    }
}

// ------------------------------------------------------- random calls

// Random texts aimed at the step's blocks and its character step: runs of
// ASCII and Han long enough for blocks, a letter with or without its mark
// at any place, characters without a form (some transliterate), a private
// stand-in, invalid and cut-off bytes. Into Big5 as UTF-8; out of it, the
// same text in Big5 with a stray byte now and then.
class gconv_texts {
public:
    explicit gconv_texts(uint32_t seed) : rng_(seed) {}
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

    std::string utf8() {
        static const std::string odd[] = {
            E_circ, E_circ + macron, "\xC3\xAA\xCC\x8C", "\xC3\xAA", macron, a_umlaut, euro,
            "\xF0\x9F\x98\x80", "\xFF", "\xE4\xB8", plane2, std::string(1, '\0'),
            "\xEF\xBF\xBD", "\xEF\x8C\xA5", "\xC3\x80", "\xCC\x81", "\xED\xA0\x80"};
        std::string s;
        for (uint32_t pieces = 1 + below(40); pieces > 0; --pieces) {
            switch (below(4)) {
            case 0: s += std::string(1 + below(120), static_cast<char>('a' + below(26))); break;
            case 1: s += repeated_text({han_cycle}, 1 + below(60)); break;
            default: s += odd[below(std::size(odd))]; break;
            }
        }
        return s;
    }

    // A plan of random pieces of input and output rooms from 1 up.
    hktest::call_plan plan(int flags) {
        hktest::call_plan p;
        p.flags = flags;
        for (uint32_t steps = 1 + below(6); steps > 0; --steps) {
            p.pieces.push_back(below(3) == 0 ? 1 + below(6) : 1 + below(700));
            hktest::call_step s;
            s.room = below(3) == 0 ? 1 + below(8) : 1 + below(600);
            p.calls.push_back(s);
        }
        return p;
    }

private:
    std::mt19937 rng_;
};

// glibc's own conversion of what it can read, skipping the rest.
std::string glibc_ignoring(const std::string& to, const std::string& from, const std::string& in) {
    descriptor d(to + "//IGNORE", from);
    if (!d.ok()) return {};
    std::string out(4 * in.size() + 16, '\0');
    char* inp = const_cast<char*>(in.data());
    size_t inleft = in.size();
    char* outp = out.data();
    size_t outleft = out.size();
    iconv(d.cd, &inp, &inleft, &outp, &outleft);
    out.resize(out.size() - outleft);
    return out;
}

// Whether the output parts at `at` between two characters: Big5 codes of
// two bytes after a lead, UTF-8 sequences, UTF-16 units of two bytes (a
// high surrogate with the low one after it).
enum class target { big5, utf8, utf16 };

bool between_characters(const std::string& out, size_t at, target t) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(out[i]); };
    if (at == 0 || at >= out.size()) return true;
    switch (t) {
    case target::utf8: return (byte(at) & 0xC0) != 0x80;
    case target::utf16: return at % 2 == 0 && (byte(at - 1) & 0xFC) != 0xD8;
    case target::big5: {
        size_t i = 0;
        while (i < at) i += byte(i) >= 0x81 ? 2 : 1;
        return i == at;
    }
    }
    return false;
}

// The plan's calls, each of which must write whole characters only.
hktest::outcome run_whole_characters(const hktest::entry_points& ep, const hktest::call_plan& plan,
                                     const std::string& in, target t, std::string* torn) {
    std::vector<size_t> ends;
    size_t written = 0;
    const hktest::outcome o = hktest::run_plan(ep, plan, in, [&](const hktest::call_view& v) {
        written += v.written;
        ends.push_back(written);
    });
    for (const size_t end : ends) {
        if (between_characters(o.out, end, t)) continue;
        *torn += ' ';
        *torn += std::to_string(end);
    }
    return o;
}

TEST(GconvRandomCalls, GiveTheWholeConversionsOutputWithAnyCutsAndRooms) {
    const hktest::entry_points into = pair_entry<utf8_name, big5_name>();
    const hktest::entry_points out_of = pair_entry<big5_name, utf8_name>();
    // Through glibc's pivot, with a step of glibc's before or after ours.
    const hktest::entry_points from_utf16 = pair_entry<utf16_name, big5_name>();
    const hktest::entry_points to_utf16 = pair_entry<big5_name, utf16_name>();
    int mismatches = 0;
    const uint32_t first = hktest::split_first_seed();
    for (uint32_t seed = first; seed < first + hktest::split_rounds(120) && mismatches < 5; ++seed) {
        gconv_texts gen(seed);
        const std::string text = gen.utf8();
        std::string big5 = hktest::convert_whole(into, ignore, text).out;
        if (gen.below(2) == 0 && !big5.empty()) big5.insert(gen.below(static_cast<uint32_t>(big5.size())), 1, '\x80');
        const std::string utf16 = glibc_ignoring("UTF-16LE", "UTF-8", text);
        for (const int flags : {int{plain}, int{translit}, int{ignore}}) {
            const std::tuple<hktest::entry_points, std::string, target> ways[] = {
                {into, text, target::big5}, {out_of, big5, target::utf8},
                {from_utf16, utf16, target::big5}, {to_utf16, big5, target::utf16}};
            for (const auto& [ep, in, t] : ways) {
                const hktest::outcome want = hktest::convert_whole(ep, flags, in);
                const hktest::call_plan plan = gen.plan(flags);
                std::string torn;
                const hktest::outcome got = run_whole_characters(ep, plan, in, t, &torn);
                EXPECT_EQ(torn, "") << "a call ended inside a character; seed " << seed
                                    << " flags " << flags;
                mismatches += !torn.empty();
                const bool agrees =
                    got.out == want.out && got.status == want.status &&
                    got.stopped_at == want.stopped_at &&
                    (got.failed_calls == 0 ? got.count == want.count : got.count <= want.count);
                EXPECT_TRUE(agrees) << "seed " << seed << " flags " << flags << "\n got " << got
                                    << "\nwant " << want << "\ntext " << hktest::hex(in);
                mismatches += !agrees;
            }
        }
    }
}

// --------------------------------------------------------------- threads

TEST(GconvThreads, DescriptorsAreIndependent) {
    const hktest::entry_points ep = pair_entry<utf8_name, big5_name>();
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &ep, &wrong] {
            const std::string text = std::string(1, static_cast<char>('a' + t)) + E_circ +
                                     (t % 2 ? macron : "") + middle + E_circ;
            const std::string expected = hktest::convert_whole(ep, plain, text).out;
            for (int i = 0; i < 300; ++i) {
                const size_t cut = static_cast<size_t>(i + t) % (text.size() + 1);
                const hktest::outcome o =
                    hktest::convert_pieces(ep, plain, text, {cut}, 1 + static_cast<size_t>(i % 4));
                if (o.out != expected || o.status != 0) ++wrong[static_cast<size_t>(t)];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
}

}  // namespace
