// The BIG5-HKSCS to UTF-8 module as the host uses it: its exported names,
// the state it opens, and conversions through its entry points, whole and in
// every split: the composed characters written as their sequences, codes
// without a character as illegal input, and the engine's behaviours with
// UTF-8 as the target.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "generic_iconv/generic_iconv.h"
#include "helpers/shared_object.h"
#include "helpers/split_convert.h"
#include "modules/unicode_comp_hk.h"

namespace {

// These tests load the built shared objects with dlopen and judge them through the entry points
// found there by dlsym. One group looks at the export list, the fields of an opened state, and two
// modules loaded side by side. Two parameterised groups then run tables of byte strings, one
// through the iconv entry point and one through the single-call string entry point. A separate
// test drives an open handle by hand to see what a full output buffer leaves behind.
const std::string module_dir = std::string(HKCONV_BINARY_DIR) + "/lib/iconv/";
// The file name gives the source encoding, then a percent sign, then the target.
const std::string reverse_path = module_dir + "BIG5-HKSCS2008%UTF-8.so";
const std::string forward_path = module_dir + "UTF-8%BIG5-HKSCS2008.so";

TEST(ReverseSharedObject, ExportsExactlyTheExternalInterface) {
    // Compared for equality, so an additional export fails the test just as a missing one does.
    EXPECT_EQ(hktest::exported_names(reverse_path), hktest::module_interface());
}

// The module loaded as the host loads it, with its entry points.
struct loaded_module {
    void* lib;
    hktest::entry_points ep{};
    decltype(&_icv_open) open = nullptr;
    decltype(&_icv_iconvstr) iconvstr = nullptr;

    // RTLD_LOCAL keeps the module's names out of the scope in which later libraries are resolved,
    // which matters because the modules export the same names. A failed load is reported with
    // EXPECT, as a fatal assertion cannot be used in a constructor; the pointers then stay null.
    explicit loaded_module(const std::string& path, int mode = RTLD_NOW | RTLD_LOCAL)
        : lib(dlopen(path.c_str(), mode)) {
        EXPECT_NE(lib, nullptr) << dlerror();
        if (lib == nullptr) return;
        // The header's declarations are used only inside decltype, so they give the pointer types
        // without the test calling a linked definition.
        ep.open_attr = reinterpret_cast<decltype(ep.open_attr)>(dlsym(lib, "_icv_open_attr"));
        ep.iconv = reinterpret_cast<decltype(ep.iconv)>(dlsym(lib, "_icv_iconv"));
        ep.close = reinterpret_cast<decltype(ep.close)>(dlsym(lib, "_icv_close"));
        open = reinterpret_cast<decltype(open)>(dlsym(lib, "_icv_open"));
        iconvstr = reinterpret_cast<decltype(iconvstr)>(dlsym(lib, "_icv_iconvstr"));
    }
    // The code of close lives in the library, so a handle from open must be closed before this
    // object goes out of scope.
    ~loaded_module() {
        if (lib) dlclose(lib);
    }
    // A copy would pass the same library handle to dlclose twice.
    loaded_module(const loaded_module&) = delete;
    loaded_module& operator=(const loaded_module&) = delete;
    const void* symbol(const char* name) const { return dlsym(lib, name); }
};

TEST(ReverseModule, OpensBig5ToUtf8WritingSequences) {
    loaded_module m(reverse_path);
    void* h = m.open();
    // Failure is the value -1, not null, and the test must end here because the handle is
    // dereferenced next.
    ASSERT_NE(h, reinterpret_cast<void*>(-1));
    const auto* st = static_cast<const generic_iconv_state*>(h);
    // These compare addresses: the state must point at the very objects that dlsym finds in this
    // module, not at equal copies.
    EXPECT_EQ(st->from_enc, m.symbol("big5hk2008_desc"));
    EXPECT_EQ(st->to_enc, m.symbol("utf8_desc"));
    EXPECT_EQ(st->comp_tab, m.symbol("unicode_comp_hk_tab"));
    // Four pairs: Ê and ê, each with a macron and with a caron.
    EXPECT_EQ(st->comp_tab_len, 4u);
    EXPECT_EQ(st->comp_decompose, 1);
    // UTF-8 is the target now: its private data is the target's.
    EXPECT_EQ(st->from_enc_udata, nullptr);
    EXPECT_NE(st->to_enc_udata, nullptr);
    EXPECT_EQ(st->flags, 0u);
    m.ep.close(h);
}

// Another module loaded with RTLD_GLOBAL exports the same names; each module
// must still use its own _icv_open, descriptors and tables.
TEST(ReverseModule, KeepsItsOwnDefinitionsBesideAGloballyLoadedModule) {
    // The global module has to be loaded first. Symbol lookup tries the global scope before a
    // library's own, so a reference in the second module that is open to interposition would bind
    // to the first module's definition.
    loaded_module forward(forward_path, RTLD_NOW | RTLD_GLOBAL);
    loaded_module reverse(reverse_path);
    // A4 40 reads as U+4E00, and 88 62 as Ê followed by the combining macron, so both the
    // descriptors and the sequence table are put to use.
    const hktest::outcome back = hktest::convert_whole(reverse.ep, 0, "\xA4\x40\x88\x62");
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.out, "\xE4\xB8\x80\xC3\x8A\xCC\x84");
    char out[16];
    size_t inlen = 2, outlen = sizeof out;
    // This entry point takes no handle, so the module has to find its own descriptors here too.
    // The call lowers outlen to the room left: 16 becomes 13 after three bytes.
    EXPECT_EQ(reverse.iconvstr("\xA4\x40", &inlen, out, &outlen, 0), 0u);
    EXPECT_EQ(std::string(out, sizeof out - outlen), "\xE4\xB8\x80");
}

TEST(ReverseModule, ForwardKeepsItsOwnDefinitionsBesideAGloballyLoadedReverse) {
    loaded_module reverse(reverse_path, RTLD_NOW | RTLD_GLOBAL);
    loaded_module forward(forward_path);
    const hktest::outcome there = hktest::convert_whole(forward.ep, 0, "\xE4\xB8\x80\xC3\x8A\xCC\x84");
    EXPECT_EQ(there.status, 0);
    EXPECT_EQ(there.out, "\xA4\x40\x88\x62");
    char out[16];
    size_t inlen = 3, outlen = sizeof out;
    EXPECT_EQ(forward.iconvstr("\xE4\xB8\x80", &inlen, out, &outlen, 0), 0u);
    EXPECT_EQ(std::string(out, sizeof out - outlen), "\xA4\x40");
}

// ---------------------------------------------------------------------------
// Conversions through the loaded module, each also checked in every split.

struct reverse_case {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    int flags;
    std::string in;
    std::string out;
    int status;         // 0, EILSEQ or EINVAL
    size_t stopped_at;  // input offset not consumed (when status is not 0)
};

// Found by googletest through the argument's type; without it a failure would dump the struct's
// raw bytes.
void PrintTo(const reverse_case& c, std::ostream* os) { *os << c.name; }

class ReverseConversion : public ::testing::TestWithParam<reverse_case> {
protected:
    // Loaded once for the whole suite and shared by its cases.
    static void SetUpTestSuite() { module_ = new loaded_module(reverse_path); }
    static void TearDownTestSuite() {
        delete module_;
        module_ = nullptr;
    }
    static loaded_module* module_;
};
loaded_module* ReverseConversion::module_ = nullptr;

TEST_P(ReverseConversion, WholeAndInEverySplit) {
    const reverse_case& c = GetParam();
    const hktest::outcome got = hktest::convert_whole(module_->ep, c.flags, c.in);
    EXPECT_EQ(hktest::hex(got.out), hktest::hex(c.out));
    EXPECT_EQ(got.status, c.status);
    if (c.status != 0) {
        EXPECT_EQ(got.stopped_at, c.stopped_at);
    }
    // Every Big5 character has a UTF-8 form: nothing is non-identical.
    EXPECT_EQ(got.count, 0u);
    // An empty string means that no split gave a different result.
    EXPECT_EQ(hktest::check_split_invariance(module_->ep, c.flags, c.in), "");
}

// 81 40, A3 E1 and C8 A5: three codes, hence three replacement characters below.
const std::string rowless_codes = "\x81\x40\xA3\xE1\xC8\xA5";

// Literals are broken after a hex escape when the next letter is itself a hex digit, since the
// escape would swallow it. Inputs holding a NUL are given an explicit length. Escapes are written
// per byte, so 81 40 becomes IL--81IL--40, while replacement is per code and gives one U+FFFD. In
// bad_trail_takes_its_byte, A4 30 is one error and FF another, which leaves the A intact.
INSTANTIATE_TEST_SUITE_P(
    Big5ToUtf8, ReverseConversion,
    ::testing::Values(
        reverse_case{"ascii_and_nul", 0, std::string("A\0z", 3), std::string("A\0z", 3), 0, 0},
        reverse_case{"standard_big5", 0, "\xA4\x40\xA4\xA4", "\xE4\xB8\x80\xE4\xB8\xAD", 0, 0},
        reverse_case{"hkscs_bmp_and_plane_two", 0, "\x87\x40\x9C\x71\x87\xDC",
                     "\xE4\x8F\xB0\xF0\xA0\x80\xA1\xF0\xAA\xB7\xBF", 0, 0},
        reverse_case{"composed_characters_as_sequences", 0, "\x88\x62\x88\x64\x88\xA3\x88\xA5",
                     "\xC3\x8A\xCC\x84\xC3\x8A\xCC\x8C\xC3\xAA\xCC\x84\xC3\xAA\xCC\x8C", 0, 0},
        reverse_case{"base_letters_alone", 0, "\x88\x66\x88\xA7", "\xC3\x8A\xC3\xAA", 0, 0},
        reverse_case{"code_without_character_is_u_fffd", 0, "\xA1\xC3\xA2\x40",
                     "\xEF\xBF\xBD\xEF\xBF\xBD", 0, 0},
        reverse_case{"box_drawing_twins", 0, "\xA2\xA4\xF9\xF9", "\xE2\x95\x90\xE2\x95\x90", 0, 0},
        // Codes of the right shape without a row.
        reverse_case{"rowless_stops", 0, "a\x81\x40", "a", EILSEQ, 1},
        reverse_case{"rowless_a3e1_stops", 0, "ab\xA3\xE1" "c", "ab", EILSEQ, 2},
        reverse_case{"rowless_c8a5_stops", 0, "\xC8\xA5", "", EILSEQ, 0},
        reverse_case{"rowless_discarded", GEN_ILLEGAL_DISCARD, "a" + rowless_codes + "b", "ab", 0, 0},
        reverse_case{"rowless_replaced_by_u_fffd", GEN_ILLEGAL_REPLACE_CHAR, "a" + rowless_codes + "b",
                     "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b", 0, 0},
        reverse_case{"rowless_as_escapes", GEN_ILLEGAL_REPLACE_HEX, "a\x81\x40\xC8\xA5",
                     "aIL--81IL--40IL--C8IL--A5", 0, 0},
        reverse_case{"rowless_discard_wins_over_replace",
                     GEN_ILLEGAL_DISCARD | GEN_ILLEGAL_REPLACE_CHAR, "\xA3\xE1", "", 0, 0},
        reverse_case{"rowless_replace_wins_over_hex",
                     GEN_ILLEGAL_REPLACE_CHAR | GEN_ILLEGAL_REPLACE_HEX, "\xA3\xE1", "\xEF\xBF\xBD", 0, 0},
        reverse_case{"rowless_ignores_non_identical_bits",
                     GEN_NON_ID_DISCARD | GEN_NON_ID_REPLACE_HEX, "x\x81\x40", "x", EILSEQ, 1},
        // Byte sequences that are not Big5 at all.
        reverse_case{"bad_bytes_stop", 0, "A\x80" "B", "A", EILSEQ, 1},
        reverse_case{"bad_trail_takes_its_byte", GEN_ILLEGAL_REPLACE_CHAR, "\xA4\x30\xFF" "A",
                     "\xEF\xBF\xBD\xEF\xBF\xBD" "A", 0, 0},
        reverse_case{"bad_bytes_as_escapes", GEN_ILLEGAL_REPLACE_HEX, "\xA4\x7F", "IL--A4IL--7F", 0, 0},
        reverse_case{"lead_byte_at_the_end", 0, "A\xA4", "A", EINVAL, 1},
        // Escapes in the Big5 input restore raw bytes; others are text.
        reverse_case{"restored_escapes", GEN_NON_ID_RESTORE_HEX | GEN_ILLEGAL_RESTORE_HEX,
                     "NI--41IL--e4NI-x", "A\xE4NI-x", 0, 0},
        reverse_case{"escape_broken_by_big5", GEN_NON_ID_RESTORE_HEX, "NI-\xA4\x40",
                     "NI-\xE4\xB8\x80", 0, 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ReverseModule, ASequenceIsWrittenWholeOrNotAtAll) {
    loaded_module m(reverse_path);
    void* h = m.open();
    ASSERT_NE(h, reinterpret_cast<void*>(-1));
    const std::string in = "a\x88\x62";
    char buf[8] = {};
    const char* inp = in.data();
    size_t inleft = in.size();
    char* out = buf;
    size_t outleft = 4;  // "a" and three of the sequence's four bytes
    EXPECT_EQ(m.ep.iconv(h, &inp, &inleft, &out, &outleft), static_cast<size_t>(-1));
    EXPECT_EQ(errno, E2BIG);
    // The two bytes of 88 62 stay unread, so the caller can repeat the call with more room.
    EXPECT_EQ(inleft, 2u);
    EXPECT_EQ(std::string(buf, out), "a");
    EXPECT_EQ(outleft, 3u);
    // The pointers are kept from the first call: input resumes at 88 and output just after the
    // "a", where exactly four bytes now fit.
    outleft = 4;
    EXPECT_EQ(m.ep.iconv(h, &inp, &inleft, &out, &outleft), 0u);
    EXPECT_EQ(std::string(buf, out), "a\xC3\x8A\xCC\x84");
    m.ep.close(h);
}

struct string_case {
    const char* name;
    int flags;
    std::string in;
    std::string out;
    size_t result;
    int error;  // errno when the result is -1
    size_t consumed;
};

void PrintTo(const string_case& c, std::ostream* os) { *os << c.name; }

class ReverseString : public ::testing::TestWithParam<string_case> {};

TEST_P(ReverseString, ConvertsInOneCall) {
    const string_case& c = GetParam();
    loaded_module m(reverse_path);
    char out[64];
    size_t inlen = c.in.size();
    size_t outlen = sizeof out;
    // Cleared so that a value left by an earlier call cannot pass for the expected error.
    errno = 0;
    const size_t r = m.iconvstr(c.in.data(), &inlen, out, &outlen, c.flags);
    EXPECT_EQ(r, c.result);
    if (c.result == static_cast<size_t>(-1)) {
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(hktest::hex(std::string(out, sizeof out - outlen)), hktest::hex(c.out));
    // After the call inlen holds what was not read. In stops_at_nul that is 2 of 4 bytes, so the
    // NUL itself does not count as consumed.
    EXPECT_EQ(c.in.size() - inlen, c.consumed);
}

// No later call can supply a missing trail byte here, so a lone A4 at the end is replaced like
// illegal input when the flag asks for it, and fails with EINVAL otherwise. With GEN_SKIP_NUL the
// NUL is consumed but not written.
INSTANTIATE_TEST_SUITE_P(
    Big5ToUtf8, ReverseString,
    ::testing::Values(
        string_case{"sequence", 0, "\x88\xA5" "b", "\xC3\xAA\xCC\x8C" "b", 0, 0, 3},
        string_case{"stops_at_nul", 0, std::string("\xA4\x40\0z", 4), "\xE4\xB8\x80", 0, 0, 2},
        string_case{"skips_nul", GEN_SKIP_NUL, std::string("\xA4\x40\0z", 4), "\xE4\xB8\x80z", 0, 0, 4},
        string_case{"rowless_replaced", GEN_ILLEGAL_REPLACE_CHAR, "\xC8\xA5z", "\xEF\xBF\xBDz", 0, 0, 3},
        string_case{"rowless_fails", 0, "z\xC8\xA5", "z", static_cast<size_t>(-1), EILSEQ, 1},
        string_case{"cut_off_lead_replaced", GEN_ILLEGAL_REPLACE_CHAR, "z\xA4", "z\xEF\xBF\xBD", 0, 0, 2},
        string_case{"cut_off_lead_fails", 0, "z\xA4", "z", static_cast<size_t>(-1), EINVAL, 1}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
