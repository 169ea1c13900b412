// The host library: code-set names, finding and loading modules, and the
// result values of its calls, through the real module and small dummies.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "host/hkconv_host.h"

namespace fs = std::filesystem;
using namespace hkhost;

namespace {

// Calls the host library with tables of inputs, then loads modules from the build tree and
// converts through them. The calls form a chain: find_module gives a module or a load_error,
// opening the module gives a conversion or a load_error, and convert, flush, reset and the control
// requests then work on that conversion. Paths start at the build directory compiled in as
// HKCONV_BINARY_DIR, so the modules must have been built there before the tests run. Tests that
// need files of their own make directories below it.
const fs::path build_dir = HKCONV_BINARY_DIR;
const fs::path module_dir = build_dir / "lib" / "iconv";

struct name_case {
    const char* name;
    const char* canonical;  // null: not a known code set
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// name_case. Without it a parameter prints as raw bytes, here pointer values that can change from
// run to run.
void PrintTo(const name_case& c, std::ostream* os) { *os << c.name; }


class CodesetNames : public ::testing::TestWithParam<name_case> {};

TEST_P(CodesetNames, AliasesFindTheirCodeSetInAnySpelling) {
    const codeset* cs = find_codeset(GetParam().name);
    if (GetParam().canonical == nullptr) {
        EXPECT_EQ(cs, nullptr);
    } else {
        // ASSERT, not EXPECT: a null result must end the test before the next line dereferences
        // it.
        ASSERT_NE(cs, nullptr);
        EXPECT_EQ(cs->name, GetParam().canonical);
    }
}

// "BIG5HKSCS2009" begins with the known spelling "big5hkscs", so a match by prefix would wrongly
// accept it. "-" has nothing left once the ignored characters are dropped, and must still give
// null rather than match some entry.
INSTANTIATE_TEST_SUITE_P(Host, CodesetNames,
                         ::testing::Values(name_case{"UTF-8", "UTF-8"}, name_case{"UTF8", "UTF-8"},
                                           name_case{"utf-8", "UTF-8"}, name_case{"uTf8", "UTF-8"},
                                           name_case{"BIG5-HKSCS2008", "BIG5-HKSCS2008"},
                                           name_case{"BIG5-HKSCS:2008", "BIG5-HKSCS2008"},
                                           name_case{"big5-hkscs", "BIG5-HKSCS2008"},
                                           name_case{"Big5HKSCS", "BIG5-HKSCS2008"},
                                           // Case, '-', '_', ':' and spaces do not matter.
                                           name_case{"big5hkscs2008", "BIG5-HKSCS2008"},
                                           name_case{"BIG5_HKSCS", "BIG5-HKSCS2008"},
                                           name_case{"big5 hkscs:2008", "BIG5-HKSCS2008"},
                                           name_case{"UTF-8 ", "UTF-8"}, name_case{"u_t_f_8", "UTF-8"},
                                           name_case{"BIG5", nullptr}, name_case{"UTF-16", nullptr},
                                           name_case{"BIG5HKSCS2009", nullptr},
                                           name_case{"-", nullptr}, name_case{"", nullptr}));

// The parameterised suite above runs under the name Host/CodesetNames, so this plain test with the
// same suite name stays apart from it and takes no parameter. The names passed here must be known
// ones, since the results are dereferenced unchecked.
TEST(CodesetNames, ModuleFileNameJoinsTheCanonicalNames) {
    EXPECT_EQ(module_file_name(*find_codeset("utf8"), *find_codeset("big5hkscs")),
              "UTF-8%BIG5-HKSCS2008.so");
    EXPECT_EQ(module_file_name(*find_codeset("BIG5-HKSCS"), *find_codeset("UTF-8")),
              "BIG5-HKSCS2008%UTF-8.so");
}

// The size of bytes is also the limit handed to the rule, so a cut sequence is written simply by
// leaving its last bytes out. A literal containing a NUL would end there when it becomes a
// std::string.
struct length_case {
    codeset_family family;
    std::string bytes;
    std::size_t length;
};

using length_rule = std::size_t (*)(codeset_family, const unsigned char*, std::size_t);

// A rule of the code-set description over a table of cases.
template <length_rule rule>
class SequenceLength : public ::testing::TestWithParam<length_case> {
protected:
    // Shared by the suites below. A mismatch is reported at this line, so the test name and
    // parameter, not the line, tell which case failed.
    void check() const {
        const auto& c = GetParam();
        EXPECT_EQ(rule(c.family, reinterpret_cast<const unsigned char*>(c.bytes.data()),
                       c.bytes.size()),
                  c.length);
    }
};

// The character that begins at a byte, within the bytes given.
using CharLength = SequenceLength<sequence_length>;
// CharLength and InvalidSequenceLength name the same class, as both pass sequence_length.
// googletest keeps them apart by the name written in the macros, so each table runs with its own
// test.
TEST_P(CharLength, FollowsTheFirstByteWithinTheBytesGiven) { check(); }

// In "\xC3" "A" the literal is split because a hex escape takes in all hex digits that follow:
// "\xC3A" would be one escape too large for a char. In the two broken cases 'A' is no continuation
// byte and '0' (0x30) lies below the second bytes of big5, so the step is 1 and the next character
// is kept.
INSTANTIATE_TEST_SUITE_P(
    Host, CharLength,
    ::testing::Values(length_case{codeset_family::utf8, "a", 1},
                      length_case{codeset_family::utf8, "\xC3\xA4", 2},
                      length_case{codeset_family::utf8, "\xE4\xB8\xAD", 3},
                      length_case{codeset_family::utf8, "\xF0\xA8\x8B\xA2", 4},
                      length_case{codeset_family::utf8, "\xE4\xB8", 2},  // cut: no more than given
                      length_case{codeset_family::utf8, "\x80\x80", 1},
                      length_case{codeset_family::utf8, "\xFF\x80", 1},
                      length_case{codeset_family::big5, "\xA4\x40", 2},
                      length_case{codeset_family::big5, "\x88\x62", 2},
                      length_case{codeset_family::big5, "A@", 1},
                      length_case{codeset_family::big5, "\xA4", 1},
                      // A broken sequence steps as its invalid part.
                      length_case{codeset_family::utf8, "\xC3" "A", 1},
                      length_case{codeset_family::big5, "\xA4" "0", 1}));

// The invalid part of a broken sequence: the lead byte and the continuation
// bytes that fit it, never the byte that broke it.
using InvalidSequenceLength = SequenceLength<sequence_length>;
TEST_P(InvalidSequenceLength, EndsBeforeTheByteThatBrokeTheSequence) { check(); }

// Worked case: in E4 B8 0A the lead asks for three bytes, B8 fits and the newline does not, so the
// length is 2 and the newline is left to be read by itself. E0 80 AF has the full three-byte
// shape, so all 3 count although the value is overlong. For big5, 0x80 before 'A' gives 1 even
// though 0x41 is high enough for a second byte: 0x80 is not taken as a lead.
INSTANTIATE_TEST_SUITE_P(
    Host, InvalidSequenceLength,
    ::testing::Values(length_case{codeset_family::utf8, "\xC3" "A", 1},
                      length_case{codeset_family::utf8, "\xC3\n", 1},
                      length_case{codeset_family::utf8, "\xE4\xB8\n", 2},
                      length_case{codeset_family::utf8, "\xF0\xA8\x8B" "x", 3},
                      length_case{codeset_family::utf8, "\xFF", 1},
                      length_case{codeset_family::utf8, "\x80\x80", 1},
                      // C0 and C1 begin only overlong forms: the lead alone.
                      length_case{codeset_family::utf8, "\xC0\x80", 1},
                      length_case{codeset_family::utf8, "\xC1\xBF", 1},
                      // An overlong form of a whole shape is invalid whole.
                      length_case{codeset_family::utf8, "\xE0\x80\xAF", 3},
                      // Never beyond the lead's length nor the bytes given.
                      length_case{codeset_family::utf8, "\xC3\xA4\xA4", 2},
                      length_case{codeset_family::utf8, "\xE4\xB8", 2},
                      length_case{codeset_family::big5, "\xA4" "0", 1},
                      length_case{codeset_family::big5, "\xA7\n", 1},
                      length_case{codeset_family::big5, "\x80" "A", 1},
                      length_case{codeset_family::big5, "\xFF", 1},
                      length_case{codeset_family::big5, "\xA3\xE1", 2},
                      length_case{codeset_family::big5, "\xA4", 1}));

// cut is a count of bytes from the start: what lies before it can be handled now, and what lies
// from it on has to wait for more input. 0 means that no byte ends everything.
struct cut_case {
    std::string bytes;
    std::size_t cut;
};

// After a newline, a space or punctuation nothing is held; digits, letters
// and '-' may continue an escape, and bytes from 0x40 up a character.
class CleanCut : public ::testing::TestWithParam<cut_case> {};

TEST_P(CleanCut, EndsAfterTheLastByteThatEndsEverything) {
    const auto& c = GetParam();
    EXPECT_EQ(last_clean_cut(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()),
              c.cut);
}

// In "x, NI--4" the space at index 2 is the last clean byte, so the cut is 3 and the possible
// escape waits whole. A4 5C gives no cut although 5C alone is a backslash: it may be the second
// byte of a character, and the function is not told the code set.
INSTANTIATE_TEST_SUITE_P(Host, CleanCut,
                         ::testing::Values(cut_case{"a\nb", 2}, cut_case{"ab \xE4\xB8\xAD", 3},
                                           cut_case{"x, NI--4", 3}, cut_case{"NI--4", 0},
                                           cut_case{"\xA4\x40\xA4\x5C", 0}, cut_case{"a.", 2},
                                           cut_case{"", 0}));

// EF BF BD is U+FFFD in UTF-8, the target of the first pair. The arguments are source, then
// target, and swapping them changes the answer.
TEST(LostCharacterMark, IsUFFFDOnlyWhereTheSourceCannotMeanIt) {
    EXPECT_EQ(lost_character_mark(*find_codeset("BIG5-HKSCS"), *find_codeset("UTF-8")),
              "\xEF\xBF\xBD");
    EXPECT_EQ(lost_character_mark(*find_codeset("UTF-8"), *find_codeset("BIG5-HKSCS")), "");
}

// ---------------------------------------------------------------------------
// Finding and loading.

template <typename T>
const load_error& error_of(const outcome<T>& o) {
    // Static because the function returns a reference, which must not point at a dead local. A
    // value instead of an error reads as open_failed with "no error", so a test that expects
    // open_failed has to compare the message as well.
    static const load_error none{load_status::open_failed, "no error", ""};
    const load_error* e = std::get_if<load_error>(&o);
    return e != nullptr ? *e : none;
}

TEST(Finding, DefaultDirectoryIsBesideTheExecutableAndAbsolute) {
    fs::path dir = default_module_dir();
    EXPECT_TRUE(dir.is_absolute());
    // read_symlink gives the path of the running program. lexically_normal folds the ".." as text
    // alone, without looking at the disk, and paths compare element by element, so an answer that
    // still held ".." would not match.
    EXPECT_EQ(dir, (fs::read_symlink("/proc/self/exe").parent_path() / ".." / "lib" / "iconv")
                       .lexically_normal());
}

TEST(Finding, UnknownCodeSetIsNamed) {
    auto m = find_module(module_dir, "LATIN1", "UTF-8");
    EXPECT_EQ(error_of(m).code, load_status::unknown_codeset);
    EXPECT_EQ(error_of(m).message, "unknown code set 'LATIN1'");
    EXPECT_EQ(error_of(m).detail, "LATIN1");
    // The target name is checked too, not just the source. error_of refers into the temporary
    // outcome, which lives to the end of this statement, long enough for the comparison.
    EXPECT_EQ(error_of(find_module(module_dir, "utf8", "KOI8-R")).detail, "KOI8-R");
}

TEST(Finding, MissingModuleSaysWhereItLooked) {
    fs::path empty = build_dir / "test-host-empty-dir";
    fs::create_directories(empty);
    // Aliases go in, yet the message and the file name must show the canonical names.
    auto m = find_module(empty, "utf8", "big5hkscs");
    EXPECT_EQ(error_of(m).code, load_status::no_module);
    EXPECT_EQ(error_of(m).message, "no conversion from UTF-8 to BIG5-HKSCS2008 (looked in " +
                                       empty.string() + ")");
    EXPECT_EQ(error_of(m).detail, (empty / "UTF-8%BIG5-HKSCS2008.so").string());
    // Loading a path directly gives the same code, so a caller need not tell the two routes apart.
    EXPECT_EQ(error_of(module::load(empty / "nothing.so")).code, load_status::no_module);
}

TEST(Finding, MissingEntryPointIsNamed) {
    // The dummy source defines the other five entry points whatever the build options, so
    // _icv_iconvctl is the one lookup that can fail here.
    fs::path dir = build_dir / "test-modules" / "incomplete";
    auto m = find_module(dir, "UTF-8", "BIG5-HKSCS2008");
    EXPECT_EQ(error_of(m).code, load_status::missing_entry_point);
    EXPECT_EQ(error_of(m).detail, "_icv_iconvctl");
    EXPECT_EQ(error_of(m).message,
              "module " + (dir / "UTF-8%BIG5-HKSCS2008.so").string() +
                  " has no entry point _icv_iconvctl");
}

TEST(Finding, FileThatIsNoLibraryFailsToLoad) {
    fs::path dir = build_dir / "test-host-not-a-library";
    fs::create_directories(dir);
    // The stream is a temporary: it is destroyed at the end of the statement, which flushes and
    // closes the file before find_module opens it.
    std::ofstream(dir / "UTF-8%BIG5-HKSCS2008.so") << "not a shared object\n";
    auto m = find_module(dir, "UTF-8", "BIG5-HKSCS2008");
    EXPECT_EQ(error_of(m).code, load_status::load_failed);
    // rfind with position 0 tries a match only at the start, so 0 means "begins with". The
    // remainder is not compared, as it may hold the loader's own wording.
    EXPECT_EQ(error_of(m).message.rfind("cannot load module " + dir.string(), 0), 0u)
        << error_of(m).message;
}

TEST(Finding, RelativeDirectoryBecomesAnAbsolutePath) {
    fs::path cwd = fs::current_path();
    fs::current_path(build_dir);
    auto m = find_module("lib/iconv", "UTF-8", "BIG5-HKSCS2008");
    // The working directory belongs to the whole process, so it goes back before the first ASSERT:
    // a failure there returns at once and would leave later tests in build_dir. It also shows that
    // the path found does not depend on the directory once the module is loaded.
    fs::current_path(cwd);
    ASSERT_TRUE(std::holds_alternative<module>(m)) << error_of(m).message;
    EXPECT_EQ(std::get<module>(m).path(), module_dir / "UTF-8%BIG5-HKSCS2008.so");
    EXPECT_EQ(std::get<module>(m).lib_version(), 1);
}

TEST(Finding, FailedOpenCarriesTheModulesErrno) {
    fs::path dir = build_dir / "test-modules" / "failing";
    auto m = find_module(dir, "UTF-8", "BIG5-HKSCS2008");
    ASSERT_TRUE(std::holds_alternative<module>(m)) << error_of(m).message;
    // Tries an open without flags and one with them. In the dummy _icv_open_attr calls _icv_open,
    // so errno is ENOMEM by either way, and the message must end in the system's text for it.
    for (std::optional<unsigned> flags : {std::optional<unsigned>(), std::optional<unsigned>(0x2u)}) {
        auto c = std::get<module>(m).open(flags);
        EXPECT_EQ(error_of(c).code, load_status::open_failed);
        EXPECT_EQ(error_of(c).message, "cannot open a conversion with " +
                                           (dir / "UTF-8%BIG5-HKSCS2008.so").string() +
                                           ": Cannot allocate memory");
    }
    char out[4];
    // The dummy returns -1 with ENOMEM and leaves the lengths alone, so the one input byte counts
    // as not consumed.
    result r = std::get<module>(m).convert_string("a", out, 0);
    EXPECT_EQ(r.code, status::out_of_memory);
    EXPECT_EQ(r.consumed, 0u);
}

TEST(Listing, FindsModuleFilesSortedAndSkipsOthers) {
    fs::path dir = build_dir / "test-host-listing";
    // Files left by an earlier run would be listed too and break the count of 2.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Two of the seven names have the right form. The others have two '%' signs, none, another
    // extension, or nothing on one side of the '%'. The files are empty, so listing has to go by
    // name and cannot depend on loading them.
    for (const char* name : {"UTF-8%BIG5-HKSCS2008.so", "BIG5-HKSCS2008%UTF-8.so", "A%B%C.so",
                             "plain.so", "UTF-8%BIG5-HKSCS2008.txt", "%X.so", "X%.so"})
        std::ofstream(dir / name) << "";
    auto found = list_conversions(dir);
    ASSERT_EQ(found.size(), 2u);
    // Created second but listed first: 'B' sorts before 'U', whatever order the directory yields.
    EXPECT_EQ(found[0].from, "BIG5-HKSCS2008");
    EXPECT_EQ(found[0].to, "UTF-8");
    EXPECT_EQ(found[1].from, "UTF-8");
    EXPECT_EQ(found[1].to, "BIG5-HKSCS2008");
    EXPECT_EQ(found[1].file, dir / "UTF-8%BIG5-HKSCS2008.so");
    EXPECT_TRUE(list_conversions(dir / "missing").empty());
}

// ---------------------------------------------------------------------------
// Conversions through the real module.

class Converting : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests may use mod without
    // checking it. The outcome m is local; mod holds a module of its own.
    void SetUp() override {
        auto m = find_module(module_dir, "UTF-8", "BIG5-HKSCS2008");
        ASSERT_TRUE(std::holds_alternative<module>(m)) << error_of(m).message;
        mod.emplace(std::get<module>(m));
    }
    // ASSERT needs a function returning void, so a failed open is recorded with EXPECT. std::get
    // then throws, which ends the test instead of handing back an unusable conversion.
    conversion open(std::optional<unsigned> flags = std::nullopt) {
        auto c = mod->open(flags);
        EXPECT_TRUE(std::holds_alternative<conversion>(c)) << error_of(c).message;
        return std::move(std::get<conversion>(c));
    }
    std::optional<module> mod;
    // Shared by the calls of a test, and a later call writes from the start again. Take written()
    // of a result before the next call that may write; the length must come from the result, as
    // the text is not NUL-terminated.
    char out[64] = {};
    std::string written(const result& r) const { return std::string(out, r.written); }
};

TEST_F(Converting, ResultCarriesConsumedWrittenAndCount) {
    conversion c = open();
    // Seven bytes go in: 'a', two for U+00E4, 'b', three for U+4E2D. Five come out, because U+00E4
    // has no counterpart and becomes '?' while U+4E2D becomes A4 A4. The literal is split so that
    // 'b' is not read as a digit of the escape before it.
    result r = c.convert("a\xC3\xA4" "b\xE4\xB8\xAD", out);
    EXPECT_EQ(r.code, status::ok);
    EXPECT_EQ(r.consumed, 7u);
    EXPECT_EQ(r.written, 5u);
    EXPECT_EQ(r.non_identical, 2u);  // the input bytes of "ä"
    EXPECT_EQ(written(r), "a?b\xA4\xA4");
}

// name becomes part of the test name, so it may hold letters, digits and underscores and must be
// unique. room is the part of the fixture's 64-byte buffer offered to the call and must not exceed
// it.
struct failing_case {
    const char* name;
    std::string in;
    std::size_t room;
    status code;
    int error_number;
    std::size_t consumed;
    std::string written;
};

void PrintTo(const failing_case& c, std::ostream* os) { *os << c.name; }


// Converting already derives from testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second Test base and make the class ambiguous.
class ConvertingFailures : public Converting,
                           public ::testing::WithParamInterface<failing_case> {};

TEST_P(ConvertingFailures, StopWhereTheModuleStopped) {
    const auto& c = GetParam();
    conversion conv = open();
    result r = conv.convert(c.in, std::span<char>(out, c.room));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.error_number, c.error_number);
    EXPECT_EQ(r.consumed, c.consumed);
    EXPECT_EQ(written(r), c.written);
    EXPECT_FALSE(r.ok());
}

// In output_full the two letters fill 2 of 3 bytes and U+4E2D needs 2 more, so it is neither
// written in part nor consumed. In incomplete the bytes E4 B8 stay unconsumed as well, so the
// caller must pass them again together with the rest.
INSTANTIATE_TEST_SUITE_P(
    Host, ConvertingFailures,
    ::testing::Values(failing_case{"output_full", "ab\xE4\xB8\xAD", 3, status::output_full, E2BIG, 2, "ab"},
                      failing_case{"incomplete", "ab\xE4\xB8", 10, status::incomplete, EINVAL, 2, "ab"},
                      failing_case{"invalid", "a\xFF" "b", 10, status::invalid, EILSEQ, 1, "a"},
                      failing_case{"no_room_at_all", "a", 0, status::output_full, E2BIG, 0, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Converting, FlushWritesWhatIsHeldAndResetKeepsIt) {
    conversion c = open();
    // C3 8A is U+00CA, which may join with a following mark, so it is held back. Its bytes count
    // as consumed all the same: 3 consumed, 1 written. A caller that compares the two must not
    // take this for lost text.
    result r = c.convert("x\xC3\x8A", out);
    EXPECT_EQ(written(r), "x");
    EXPECT_EQ(r.consumed, 3u);
    EXPECT_TRUE(c.reset().ok());                    // no output: the letter stays held
    EXPECT_TRUE(c.convert("", out).ok());           // empty input is no reset
    // The held letter needs two bytes. A failed flush must keep it, or the next flush would have
    // nothing to write.
    r = c.flush(std::span<char>(out, 1));           // too little room
    EXPECT_EQ(r.code, status::output_full);
    EXPECT_EQ(r.written, 0u);
    r = c.flush(out);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(written(r), "\x88\x66");
    EXPECT_EQ(c.flush(out).written, 0u);  // nothing held any more
}

TEST_F(Converting, HeldLetterCompletesInTheNextCall) {
    conversion c = open();
    EXPECT_EQ(c.convert("\xC3\x8A", out).written, 0u);
    // CC 84 is the combining macron U+0304. Joined with the held U+00CA it gives the single code
    // 88 62, not 88 66, the code of the letter alone.
    result r = c.convert("\xCC\x84", out);
    EXPECT_EQ(written(r), "\x88\x62");
}

TEST_F(Converting, ControlRequestsReadAndSetTheBehaviourWord) {
    conversion c = open(NON_ID_TRANSLIT);
    EXPECT_EQ(c.flags().value, static_cast<int>(NON_ID_TRANSLIT));
    EXPECT_EQ(c.control(control_request::get_translit).value, 1);
    // Setting replaces the whole word: the transliteration flag given at open is gone afterwards,
    // not combined with the new one.
    EXPECT_TRUE(c.set_flags(NON_ID_REPLACE_HEX).ok());
    EXPECT_EQ(c.flags().value, static_cast<int>(NON_ID_REPLACE_HEX));
    EXPECT_TRUE(c.control(control_request::set_discard, 1).ok());
    EXPECT_EQ(c.control(control_request::get_discard).value, 1);
    // 99 goes in and 0 must come back, which shows that the request writes its answer over the
    // argument.
    EXPECT_EQ(c.control(control_request::get_reserved, 99).value, 0);
    control_result bad = c.control(static_cast<control_request>(8), 5);
    EXPECT_EQ(bad.code, status::not_supported);
    EXPECT_EQ(bad.error_number, ENOTSUP);
    // Nothing is written, yet both input bytes of U+00E4 are counted: the count does not depend on
    // how the character was handled.
    result r = c.convert("\xC3\xA4", out);  // discard now wins over hex
    EXPECT_EQ(r.written, 0u);
    EXPECT_EQ(r.non_identical, 2u);
}

TEST_F(Converting, WholeStringCallReportsTheSameWay) {
    result r = mod->convert_string("abc", out, 0);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(written(r), "abc");
    EXPECT_EQ(r.consumed, 3u);
    // The length is given because a plain literal would end at its NUL and the 'B' would never
    // reach the call.
    r = mod->convert_string(std::string_view("A\0B", 3), out, 0);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.consumed, 1u);  // stops at the NUL
    r = mod->convert_string(std::string_view("A\0B", 3), out, SKIP_NUL);
    EXPECT_EQ(written(r), "AB");
    r = mod->convert_string("A\xFF", out, 0);
    EXPECT_EQ(r.code, status::invalid);
    EXPECT_EQ(r.consumed, 1u);
    // 'x' takes one of the two bytes and the held letter needs two. Unlike convert, this call has
    // to write held characters before it returns, so lack of room for them is its own failure.
    r = mod->convert_string("x\xC3\x8A", std::span<char>(out, 2), 0);
    EXPECT_EQ(r.code, status::output_full);  // the held letter does not fit
    EXPECT_EQ(r.written, 1u);
}

TEST_F(Converting, ConversionOutlivesTheModuleObject) {
    conversion c = open();
    // SetUp's local module is already gone, so this destroys the fixture's last one. The
    // conversion itself must keep the library loaded, or the next call would jump into unmapped
    // code.
    mod.reset();
    EXPECT_EQ(written(c.convert("\xE4\xB8\xAD", out)), "\xA4\xA4");
}

TEST_F(Converting, MovedFromConversionIsInert) {
    conversion a = open();
    conversion b = std::move(a);
    EXPECT_EQ(written(b.convert("ok", out)), "ok");
    // Assigning to the moved-from object must make it usable again without disturbing b. Both are
    // destroyed at the end of the test, so a handle left behind in a by the move would be closed
    // twice.
    a = open();
    EXPECT_EQ(written(a.convert("\xC3\xA4", out)), "?");
}

// ---------------------------------------------------------------------------
// The module builds for each transliteration library.

struct translit_case {
    // Names the directory below test-modules that holds the module built for this library.
    const char* variant;
    std::string expected;  // for "x ä y €"
};

void PrintTo(const translit_case& c, std::ostream* os) { *os << c.variant; }


class TranslitVariants : public ::testing::TestWithParam<translit_case> {};

TEST_P(TranslitVariants, MisbehavingLibrariesGiveTheReplacement) {
    auto m = find_module(build_dir / "test-modules" / GetParam().variant, "UTF-8", "BIG5-HKSCS2008");
    ASSERT_TRUE(std::holds_alternative<module>(m)) << error_of(m).message;
    auto c = std::get<module>(m).open(NON_ID_TRANSLIT);
    ASSERT_TRUE(std::holds_alternative<conversion>(c));
    char out[64];
    result r = std::get<conversion>(c).convert("x\xC3\xA4y\xE2\x82\xAC", out);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(std::string(out, r.written), GetParam().expected);
    // Two bytes for U+00E4 and three for U+20AC make 5.
    EXPECT_EQ(r.non_identical, 5u);  // counted whatever the library does
}

// An unusable answer must fall back to '?' for each character. "empty" differs: its answer is
// accepted as a spelling of no characters, so both vanish and "xy" remains.
INSTANTIATE_TEST_SUITE_P(Host, TranslitVariants,
                         ::testing::Values(translit_case{"glyphswap", "xayEUR"},
                                           translit_case{"none", "x?y?"},
                                           translit_case{"too-long", "x?y?"},
                                           translit_case{"odd-length", "x?y?"},
                                           translit_case{"fails", "x?y?"},
                                           translit_case{"no-symbol", "x?y?"},
                                           translit_case{"empty", "xy"},
                                           translit_case{"unmappable", "x?y?"}),
                         [](const auto& p) {
                             // Test names may not contain '-', so "too-long" becomes too_long.
                             std::string n = p.param.variant;
                             for (char& ch : n)
                                 if (ch == '-') ch = '_';
                             return n;
                         });

}  // namespace
