// hkconv on dirty input, where the command takes the invalid parts out
// itself: its output against a reference that drives the module alone, one
// call to each place where it stops, and its output, messages and status
// for input fed a byte at a time against the same input read whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "host/hkconv_host.h"
#include "test_cli_process.h"

namespace {

const std::string hkconv = HKCONV_CLI_PATH;
const std::string build_dir = HKCONV_BINARY_DIR;

struct direction {
    const char* name;
    const char* from;
    const char* to;
    std::string replacement;  // what the target writes for invalid input
};

void PrintTo(const direction& d, std::ostream* os) { *os << d.name; }

const direction forward{"forward", "UTF-8", "BIG5-HKSCS2008", "?"};
const direction reverse{"reverse", "BIG5-HKSCS2008", "UTF-8", "\xEF\xBF\xBD"};

// Each byte in two hex digits, each after the prefix.
std::string hex_of(std::string_view bytes, std::string_view prefix = "") {
    std::string hex;
    char digits[4];
    for (unsigned char b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        hex += prefix;
        hex += digits;
    }
    return hex;
}

// What a mode writes for an invalid part, spelled out here.
std::string invalid_form(const std::string& mode, const direction& d, std::string_view part) {
    if (mode == "replace") return d.replacement;
    if (mode == "discard") return {};
    return hex_of(part, "IL--");
}

struct expected {
    std::string out;
    std::size_t invalid = 0;
    std::size_t first_at = 0;  // the offset of the first invalid part
    std::vector<std::pair<std::string, std::size_t>> parts;  // bytes and offset of each
};

// The module alone: each call runs until it stops at invalid input; the
// invalid part (the byte that broke a sequence not among it) is written in
// the mode's form and the next call starts after it. The module has written
// what it held when it stopped.
expected reference(const direction& d, const std::string& mode, const std::string& in, unsigned flags = 0) {
    const hkhost::codeset* from = hkhost::find_codeset(d.from);
    auto found = hkhost::find_module(build_dir + "/lib/iconv", d.from, d.to);
    auto& mod = std::get<hkhost::module>(found);
    auto conv = std::get<hkhost::conversion>(mod.open(flags));
    std::vector<char> room(in.size() * 8 + 64);
    expected e;
    // Windows of input: one call over all that is left would look ahead over
    // all of it at every stop.
    std::size_t at = 0, window = 256;
    while (at < in.size()) {
        const std::string_view part = std::string_view(in).substr(at, window);
        const bool more = at + part.size() < in.size();
        const hkhost::result r = conv.convert(part, room);
        e.out.append(room.data(), r.written);
        at += r.consumed;
        if (r.ok() || (r.code == hkhost::status::incomplete && more)) {
            window = r.consumed == 0 ? window * 2 : 256;
            continue;
        }
        if (r.code != hkhost::status::invalid) break;  // cut off at the end
        const auto* p = reinterpret_cast<const unsigned char*>(in.data()) + at;
        const std::size_t k = hkhost::sequence_length(from->family, p, in.size() - at);
        e.out += invalid_form(mode, d, std::string_view(in).substr(at, k));
        e.parts.emplace_back(in.substr(at, k), at);
        if (e.invalid++ == 0) e.first_at = at;
        at += k;
    }
    const hkhost::result r = conv.flush(room);
    e.out.append(room.data(), r.written);
    return e;
}

hktest::process_result run_hkconv(const direction& d, std::vector<std::string> args,
                                  const std::string& in, bool trickle = false) {
    args.insert(args.begin(), {hkconv, "-f", d.from, "-t", d.to});
    hktest::process_options opt;
    opt.stdin_data = in;
    opt.trickle = trickle;
    return hktest::run_process(args, opt);
}

// N of the summary's "N invalid sequence(s) omitted|replaced|escaped", or 0.
// Plain string search: GCC 12 warns about std::regex's code under the
// sanitizers.
std::size_t invalid_in_summary(const std::string& err) {
    for (const std::string done : {"omitted", "replaced", "escaped"}) {
        for (const std::string noun : {" invalid sequences ", " invalid sequence "}) {
            const std::size_t at = err.find(noun + done);
            if (at == std::string::npos) continue;
            std::size_t digits = at;
            while (digits > 0 && std::isdigit(static_cast<unsigned char>(err[digits - 1]))) --digits;
            if (digits < at) return std::stoul(err.substr(digits, at - digits));
        }
    }
    return 0;
}

// Random bytes, and text of pieces that meet at invalid parts: letters
// that may take a mark, the marks, escapes, newlines, characters without a
// form and their broken forms, overlong forms.
std::string dirty_text(std::mt19937& rng, const direction& d, std::size_t n) {
    static const std::vector<std::string> utf8_pieces = {
        "A", "\xC3\x8A", "\xC3\xAA", "\xCC\x84", "\xCC\x8C", "\xE4\xB8\x80", "\xE2\x82\xAC", "\n",
        "-", "NI--", "IL--", "C3", "\xC3", "\xE2\x82", "\xFF", "\x80", "\xC0\x80", "\xF0\xA0\x80",
        "\xF8\x88\x80\x80\x80", "\xED\xA0\x80", "\xCC", "\xCD\xB0", " ", "\xE0\x80\x80",
        "\xE0\x9F", "\xF0\x8F\xBF\xBF", "\xFC\x83\xBF\xBF\xBF\xBF", "\xE0\xA0\x80"};
    static const std::vector<std::string> big5_pieces = {
        "A", "\xA4\x40", "\x88\x62", "\x88\x66", "\x81\x40", "\xA4", "\xFF", "\x80", "\n", "-",
        "NI--", "IL--", "A4", "\xA4\x30", "\xFE\xFE", "\xC8\xA5", " "};
    const auto& pieces = d.from == forward.from ? utf8_pieces : big5_pieces;
    std::string s;
    const bool random_bytes = rng() % 3 == 0;
    while (s.size() < n) {
        if (random_bytes)
            s += static_cast<char>(rng());
        else
            s += pieces[rng() % pieces.size()];
    }
    return s;
}

// The command reads the codes that the reverse module refuses off its
// output, where each is two escapes; what every other code writes is one
// character, or a letter and the combining mark that follows it.
TEST(ReverseModule, EveryCodeWritesItsEscapesOneCharacterOrALetterAndItsMark) {
    auto found = hkhost::find_module(build_dir + "/lib/iconv", reverse.from, reverse.to);
    auto& mod = std::get<hkhost::module>(found);
    auto conv = std::get<hkhost::conversion>(mod.open(unsigned{hkhost::ILLEGAL_REPLACE_HEX}));
    std::array<char, 64> out;
    std::size_t refused = 0, pairs = 0;
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
        for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail > 0x7E && trail < 0xA1) continue;
            const char code[] = {static_cast<char>(lead), static_cast<char>(trail)};
            const hkhost::result r = conv.convert(std::string_view(code, 2), out);
            ASSERT_TRUE(r.ok());
            const std::string_view w(out.data(), r.written);
            char escapes[16];
            std::snprintf(escapes, sizeof escapes, "IL--%02XIL--%02X", lead, trail);
            if (w == escapes) {
                ++refused;
                continue;
            }
            SCOPED_TRACE(escapes);
            ASSERT_FALSE(w.empty());
            const auto first = static_cast<unsigned char>(w[0]);
            ASSERT_GE(first, 0xC2);
            const std::size_t len = first < 0xE0 ? 2 : first < 0xF0 ? 3 : 4;
            if (w.size() > len) {
                ++pairs;
                const auto mark = static_cast<unsigned char>(w[len]);
                EXPECT_TRUE(mark == 0xCC || mark == 0xCD) << "a second character that is no mark";
            }
        }
    }
    EXPECT_GT(refused, 0u);
    EXPECT_GT(pairs, 0u);
}

class DirtyInput : public ::testing::TestWithParam<direction> {};

TEST_P(DirtyInput, WritesWhatTheModuleWritesOneStopAtATime) {
    const direction& d = GetParam();
    std::mt19937 rng(29);
    // Sizes past the first read, so that parts meet the ends of reads.
    for (std::size_t n : {1u, 7u, 100u, 5000u, 300000u}) {
        for (int round = 0; round < 3; ++round) {
            const std::string in = dirty_text(rng, d, n);
            for (const std::string mode : {"discard", "replace", "hex"}) {
                SCOPED_TRACE(std::string(d.name) + " --invalid=" + mode + ", " +
                             std::to_string(in.size()) + " bytes, round " + std::to_string(round));
                const expected e = reference(d, mode, in);
                const auto r = run_hkconv(d, {"-v", "--invalid=" + mode}, in);
                EXPECT_EQ(r.out, e.out);
                EXPECT_EQ(invalid_in_summary(r.err), e.invalid);
            }
        }
    }
}

TEST_P(DirtyInput, ByteAtATimeEqualsTheWholeInput) {
    const direction& d = GetParam();
    std::mt19937 rng(2008);
    // Not the default, which stops at the first invalid part: fed a byte at
    // a time, a command that stops reading would leave the feeder waiting.
    const std::vector<std::vector<std::string>> modes = {
        {"-c"}, {"--invalid=replace"}, {"--invalid=hex"}, {"--check"}, {"-v", "--invalid=discard"},
        {"--invalid=discard", "--restore=NI,IL"}, {"--invalid=replace", "--unmappable=hex"}};
    for (int round = 0; round < 4; ++round) {
        const std::string in = dirty_text(rng, d, 300);
        for (const auto& args : modes) {
            SCOPED_TRACE(std::string(d.name) + " " + (args.empty() ? "" : args[0]) + ", round " +
                         std::to_string(round));
            const auto whole = run_hkconv(d, args, in);
            const auto trickled = run_hkconv(d, args, in, true);
            EXPECT_EQ(trickled.out, whole.out);
            EXPECT_EQ(trickled.err, whole.err);
            EXPECT_EQ(trickled.exit_status, whole.exit_status);
        }
    }
}

// "line:column" of an offset in text of a code set: a character or an
// invalid part is one column.
std::string line_column(hkhost::codeset_family family, const std::string& in, std::size_t offset) {
    std::size_t line = 1, column = 1;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    for (std::size_t i = 0; i < offset;) {
        if (p[i] == '\n') {
            ++line;
            column = 1;
            ++i;
            continue;
        }
        i += hkhost::sequence_length(family, p + i, in.size() - i);
        ++column;
    }
    return std::to_string(line) + ":" + std::to_string(column);
}

std::string big5_line_column(const std::string& in, std::size_t offset) {
    return line_column(hkhost::codeset_family::big5, in, offset);
}

// The place in "... WHAT (first at L:C)", or "".
std::string first_place(const std::string& err, const std::string& what) {
    const std::string lead = what + " (first at ";
    const std::size_t at = err.find(lead);
    if (at == std::string::npos) return "";
    const std::size_t from = at + lead.size();
    return err.substr(from, err.find(')', from) - from);
}

// Big5 invalid parts of every kind at the ends of the command's 64-byte
// blocks and of its reads (128 KiB), in clean text of codes, ASCII and the
// composed codes: the parts against the module alone, the first part's
// place against the byte rules, and the place of a character without a
// UTF-8 form (A15A, U+FFFD) that follows many parts (no A1 or A2 byte
// comes before it, so nothing earlier reads as such a code).
TEST(DirtyBig5, PartsAtBlockAndReadEnds) {
    const std::vector<std::string> parts = {
        "\x80", "\xFF", "\xA4" "0", "\xA4", "\x81\x40" /* refused */, "\xFE\xFE", "\x81\x80",
        "\xA4\xA4\xA4" "0"};
    const std::vector<std::string> clean = {"A", "\xA4\x40", "\x88\x62", "\x88\x64", "\x88\xA3",
                                            "\x88\xA5", "\n", "\xA4\xB0", "0"};
    const std::size_t read_end = 128 * 1024;
    std::mt19937 rng(64);
    // Many refused codes and lone bytes first, more than a small file has:
    // the codes refused are learnt in the first read, and taken out with
    // the other parts in the later ones.
    std::string refused_first;
    for (int k = 0; k < 5000; ++k) refused_first += "\x81\x40\x80";
    const std::size_t targets[] = {63, 64, 65, 128, read_end + 63, read_end + 64, 2 * read_end - 1,
                                   2 * read_end + 1};
    for (std::size_t target : targets) {
        for (const std::string& part : parts) {
            std::string in = target > read_end ? refused_first : "";
            while (in.size() < target) in += clean[rng() % clean.size()];
            in.resize(target);  // may cut a code: then its lead goes with the part
            in += part;
            // Parts every few bytes after the first, then the character
            // without a form, then a lead at the end of the input.
            for (int k = 0; k < 300; ++k) in += clean[rng() % clean.size()] + parts[rng() % parts.size()];
            in += "0";  // no trail byte: ends a lead byte before it
            const std::size_t lost_at = in.size();
            in += "\xA1\x5A" "A\xA4";
            for (const std::string mode : {"discard", "hex"}) {
                SCOPED_TRACE("--invalid=" + mode + " at " + std::to_string(target) + ", part " +
                             hex_of(part));
                const expected e = reference(reverse, mode, in);
                const auto r = run_hkconv(reverse, {"-v", "--invalid=" + mode}, in);
                EXPECT_EQ(r.out, e.out);
                EXPECT_EQ(invalid_in_summary(r.err), e.invalid);
                // Escaped parts are in the output for all to see: no place is given.
                EXPECT_EQ(first_place(r.err, e.invalid == 1 ? "invalid sequence" : "invalid sequences"),
                          mode == "discard" ? big5_line_column(in, e.first_at) : "")
                    << r.err;
                EXPECT_EQ(first_place(r.err, "character without a UTF-8 form"),
                          big5_line_column(in, lost_at));
                // Byte offsets and the bytes read count every part's bytes.
                EXPECT_NE(r.err.find("incomplete character at end of input (bytes A4 at byte " +
                                     std::to_string(in.size() - 1) + ")"),
                          std::string::npos)
                    << r.err;
                EXPECT_NE(r.err.find(": " + std::to_string(in.size()) + " bytes in,"), std::string::npos);
                if (HasFailure()) return;
            }
            if (target < read_end) continue;
            // Checking takes the refused codes out too once the input shows
            // itself dirty: the same parts, the first where it stands.
            const expected e = reference(reverse, "discard", in);
            const auto checked = run_hkconv(reverse, {"--check"}, in);
            EXPECT_NE(checked.out.find(", " + std::to_string(e.invalid) + " invalid sequences,"),
                      std::string::npos)
                << checked.out.substr(0, 200);
            EXPECT_NE(checked.out.find("first at " + big5_line_column(in, e.first_at) + " (byte " +
                                       std::to_string(e.first_at) + ")"),
                      std::string::npos);
            if (HasFailure()) return;
        }
    }
}

// The report's lines on invalid parts, as --check prints them for in: each
// kind with its count and the first place of its first part, in the order
// the kinds were first met.
std::string invalid_kinds_reported(const direction& d, const std::string& in) {
    const auto family = d.from == forward.from ? hkhost::codeset_family::utf8 : hkhost::codeset_family::big5;
    const expected e = reference(d, "discard", in);
    std::vector<std::string> kinds;
    std::map<std::string, std::pair<std::size_t, std::size_t>> found;  // count, first offset
    for (const auto& [bytes, at] : e.parts) {
        auto [it, added] = found.try_emplace(bytes, 0, at);
        if (added) kinds.push_back(bytes);
        ++it->second.first;
    }
    std::string want;
    for (const std::string& kind : kinds) {
        const auto [count, at] = found[kind];
        std::string hex = hex_of(kind, " ");
        want += "  invalid bytes " + hex.substr(1) + ": " + std::to_string(count) +
                (count == 1 ? " time" : " times") + ", first at " + line_column(family, in, at) +
                " (byte " + std::to_string(at) + ")\n";
    }
    return want;
}

// What --check prints for in from each place of marker to its line's end.
std::string check_lines_from(const direction& d, const std::string& in, const std::string& marker) {
    const auto r = run_hkconv(d, {"--check"}, in);
    std::string got;
    for (std::size_t at = 0; (at = r.out.find(marker, at)) != std::string::npos;) {
        const std::size_t end = r.out.find('\n', at) + 1;
        got += r.out.substr(at, end - at);
        at = end;
    }
    return got;
}

std::string invalid_kinds_in_check(const direction& d, const std::string& in) {
    return check_lines_from(d, in, "  invalid bytes ");
}

// Random input has thousands of parts of a byte or two, and kinds of every
// length.
TEST_P(DirtyInput, CheckListsEveryKindOfPartInTheOrderMet) {
    const direction& d = GetParam();
    std::mt19937 rng(1024);
    for (std::size_t n : {300u, 5000u, 200000u}) {
        for (int round = 0; round < 2; ++round) {
            const std::string in = dirty_text(rng, d, n);
            SCOPED_TRACE(std::string(d.name) + ", " + std::to_string(in.size()) + " bytes, round " +
                         std::to_string(round));
            const std::string want = invalid_kinds_reported(d, in);
            ASSERT_FALSE(want.empty());
            EXPECT_EQ(invalid_kinds_in_check(d, in), want);
            if (HasFailure()) return;
        }
    }
}

// Only the first part of each kind is placed; the others are counted with
// the text between the places passed whole. New kinds among many parts of
// known kinds: right after a known part and after a newline, of every
// length, differing from a known kind only in their last byte, cut across
// the ends of reads (128 KiB).
TEST_P(DirtyInput, CheckPlacesNewKindsAmongKnownOnes) {
    const direction& d = GetParam();
    const bool utf8 = d.from == forward.from;
    const std::vector<std::string> known =
        utf8 ? std::vector<std::string>{"\xFF", "\xC3", "\xE2\x82", "\xF0\xA0\x80", "\xE0\x80\x80"}
             : std::vector<std::string>{"\xFF", "\x80", "\xA4"};
    const std::vector<std::string> fresh =
        utf8 ? std::vector<std::string>{"\xFE", "\xC4", "\xE2\x83", "\xF0\xA0\x81", "\xF0\xA1\x80",
                                        "\xE0\x80\x81", "\xF8\x88\x80\x80", "\xF8\x88\x80\x81"}
             : std::vector<std::string>{"\xFE", "\x81", "\xA5"};
    const std::vector<std::string> between = {"", "A", "\n", "A\n", "\nA", "AB\n\n"};
    std::mt19937 rng(29);
    for (std::size_t read_end : {std::size_t{0}, std::size_t{128 * 1024}}) {
        std::string in;
        // Known kinds first met, each alone, then thousands of them.
        for (const std::string& k : known) in += k + "x";
        for (std::size_t fresh_i = 0; fresh_i < fresh.size(); ++fresh_i) {
            for (int i = 0; i < 1500; ++i) in += known[rng() % known.size()] + between[rng() % between.size()];
            // The next part ends a byte past the read's end.
            if (fresh_i == fresh.size() / 2)
                while (in.size() + fresh[fresh_i].size() < read_end + 1) in += "x";
            in += fresh[fresh_i];
            in += known[rng() % known.size()] + known[rng() % known.size()] + "x";
        }
        for (int i = 0; i < 3000; ++i) in += known[rng() % known.size()] + between[rng() % between.size()];
        SCOPED_TRACE(std::string(d.name) + ", " + std::to_string(in.size()) + " bytes");
        EXPECT_EQ(invalid_kinds_in_check(d, in), invalid_kinds_reported(d, in));
    }
}

// The codes the reverse module refuses come out as its escapes, read off
// the output where it holds more escapes than the text: where the text has
// an "IL--" whose I is the trail byte of a code, it is no escape of the
// text's own, and the refused code beside it is still found (it was lost:
// written as escapes with -c, and not counted).
TEST(RefusedCodes, AreFoundBesideEscapesBegunByATrailByte) {
    const std::string refused = "\x81\x40";
    const std::vector<std::string> fixtures = {
        "\xE2IL--\xA4IL--" + refused + "\n",
        "\xE2IL--" + refused + "\n",
        "\xE2IL--\xA4IL--" + refused + "IL--" + refused + "\n",
        "IL--\xE2IL--\xA4IL--" + refused + refused + "\n",
        "\xA4IL--\xA4IL--\xFF" + refused + "\n",
    };
    for (const std::string& in : fixtures) {
        for (const std::string mode : {"discard", "hex", "replace"}) {
            SCOPED_TRACE(hex_of(in, " ") + " --invalid=" + mode);
            const expected e = reference(reverse, mode, in);
            ASSERT_GE(e.invalid, 1u);
            const auto r = run_hkconv(reverse, {"-v", "--invalid=" + mode}, in);
            EXPECT_EQ(r.out, e.out);
            EXPECT_EQ(invalid_in_summary(r.err), e.invalid) << r.err;
            EXPECT_EQ(r.exit_status, mode == "discard" ? 1 : 0) << r.err;
        }
    }
}

// Characters without a form are counted by kind too, once thousands are
// met by their bytes: kinds of two, three and four bytes, the later ones
// first met after thousands of known ones, each with its count and first
// place.
TEST(CheckReport, CountsCharactersWithoutAFormOfEveryLengthByKind) {
    auto found = hkhost::find_module(build_dir + "/lib/iconv", forward.from, forward.to);
    auto& mod = std::get<hkhost::module>(found);
    // Some differ from another only in their last byte, or their first.
    const std::vector<std::string> candidates = {"\u0531", "\u0532", "\u0533", "\u05D1", "\u0628", "\u05D0",
                                                 "\u0627", "\u0E01", "\u2603", "\u2604", "\u20AC", "\u2654",
                                                 "\u2655", "\uAC00", "\uAC01", "\uBC00", "\uD55C", "\U0001F600",
                                                 "\U0001F601", "\U0001F680"};
    std::vector<std::string> lost;
    for (const std::string& c : candidates) {
        auto conv = std::get<hkhost::conversion>(mod.open(0u));
        std::array<char, 64> room;
        const hkhost::result r = conv.convert(c, room);
        if (r.ok() && std::string_view(room.data(), r.written) == "?") lost.push_back(c);
    }
    ASSERT_GE(lost.size(), 12u);
    std::mt19937 rng(8);
    const std::vector<std::string> between = {"", "\xE4\xB8\x80", "A", "\n"};
    std::string in;
    std::vector<std::string> kinds;
    std::map<std::string, std::pair<std::size_t, std::size_t>> seen;  // count, first offset
    const auto add = [&](const std::string& c) {
        auto [it, added] = seen.try_emplace(c, 0, in.size());
        if (added) kinds.push_back(c);
        ++it->second.first;
        in += c + between[rng() % between.size()];
    };
    const std::size_t early = 3;
    for (std::size_t k = early; k < lost.size(); ++k) {
        for (int i = 0; i < 1500; ++i) add(lost[rng() % k]);
        add(lost[k]);
    }
    for (int i = 0; i < 1500; ++i) add(lost[rng() % lost.size()]);
    std::string want;
    for (const std::string& c : kinds) {
        const auto [count, at] = seen[c];
        want += " has no BIG5-HKSCS2008 form: " + std::to_string(count) + (count == 1 ? " time" : " times") +
                ", first at " + line_column(hkhost::codeset_family::utf8, in, at) + "\n";
    }
    EXPECT_EQ(check_lines_from(forward, in, " has no BIG5-HKSCS2008 form: "), want);
}

// Written as escapes, the parts are spelt into the text the module reads,
// six bytes for each of theirs (replaced in Big5, each part is spelt as a
// code that the module writes as U+FFFD, A15A, which the text has too: the
// character without a form below), and the reads of the input end wherever
// the spelt text fills the buffer: each kind of part at the ends of the
// scans' 64-byte blocks and near the ends of reads (32 KiB raw, 128 KiB
// spelt), in clean text and in runs of parts. Against the module alone:
// the output, the count, the bytes read, and the place of a character
// without a form after thousands of parts, which the position tracker
// reaches by passing each spelling as one column; with --unmappable=hex
// too, whose escapes are read off the output among those of the parts.
TEST_P(DirtyInput, SpeltPartsAtBlockAndReadEnds) {
    const direction& d = GetParam();
    const bool utf8 = d.from == forward.from;
    const auto family = utf8 ? hkhost::codeset_family::utf8 : hkhost::codeset_family::big5;
    const std::vector<std::string> parts =
        utf8 ? std::vector<std::string>{"A\x80" /* no lead before it */, "\xFF", "\xC3", "\xE2\x82", "\xF0\xA0\x80",
                                        "\xC0\x80", "\xE0\x80\x80", "\xFE"}
             : std::vector<std::string>{"\x80", "\xFF", "\xA4", "\x81\x40" /* refused */, "\xFE\xFE",
                                        "\x81\x80"};
    const std::vector<std::string> clean =
        utf8 ? std::vector<std::string>{"A", "\xC3\x8A", "\xE4\xB8\x80", "\n", "0", "\xC3\xAA"}
             : std::vector<std::string>{"A", "\xA4\x40", "\x88\x62", "\n", "\xA4\xB0", "0"};
    // A character without a form, a lead at the end.
    const std::string lost = utf8 ? "\xE2\x98\x83" /* U+2603 */ : "\xA1\x5A";
    const std::string cut = utf8 ? "\xE4\xB8" : "\xA4";
    const std::string cut_hex = utf8 ? "E4 B8" : "A4";
    const std::string lost_name = utf8 ? "character without a BIG5-HKSCS2008 form"
                                       : "character without a UTF-8 form";
    std::mt19937 rng(31);
    // Reads of raw input of 32 KiB where parts are spelt as escapes, 64 KiB
    // where each is one stand-in byte.
    const std::size_t raw_read = 32 * 1024, spelt_read = 128 * 1024;
    const std::size_t targets[] = {0, 63, 64, 65, 127, spelt_read / 6 - 1, spelt_read / 6 + 1,
                                   raw_read - 1, raw_read, raw_read + 1, 2 * raw_read - 1, 2 * raw_read,
                                   2 * raw_read + 3};
    for (std::size_t target : targets) {
        for (const std::string& part : parts) {
            std::string in;
            // Half the inputs are mostly parts before the target.
            const bool dense = rng() % 2 == 0;
            while (in.size() < target)
                in += dense && rng() % 4 != 0 ? parts[rng() % parts.size()] : clean[rng() % clean.size()];
            in.resize(target);
            in += part;
            for (int k = 0; k < 2000; ++k) in += clean[rng() % clean.size()] + parts[rng() % parts.size()];
            in += "0";
            const std::size_t lost_at = in.size();
            in += lost + "A" + cut;
            for (const std::string mode : {"hex", "replace"}) {
                const expected e = reference(d, mode, in);
                for (const std::vector<std::string>& args :
                     {std::vector<std::string>{"-v", "--invalid=" + mode},
                      std::vector<std::string>{"-v", "--invalid=" + mode, "--unmappable=hex"}}) {
                    SCOPED_TRACE(std::string(d.name) + " " + args[1] + " " + args.back() + " at " +
                                 std::to_string(target) + ", part " + hex_of(part) + (dense ? ", dense" : ""));
                    const auto r = run_hkconv(d, args, in);
                    std::string out = e.out;
                    if (args.back() != "--unmappable=hex") {
                        EXPECT_EQ(first_place(r.err, lost_name), line_column(family, in, lost_at)) << r.err;
                    } else if (utf8) {
                        const std::size_t at = out.rfind('?');
                        ASSERT_NE(at, std::string::npos);
                        out.replace(at, 1, hex_of(lost, "NI--"));
                    }
                    EXPECT_EQ(r.out, out);
                    EXPECT_EQ(invalid_in_summary(r.err), e.invalid);
                    EXPECT_NE(r.err.find("incomplete character at end of input (bytes " +
                                         cut_hex + " at byte " +
                                         std::to_string(in.size() - cut.size()) + ")"),
                              std::string::npos)
                        << r.err;
                    EXPECT_NE(r.err.find(": " + std::to_string(in.size()) + " bytes in,"), std::string::npos);
                    EXPECT_EQ(r.exit_status, 1);
                    if (HasFailure()) return;
                }
            }
        }
    }
}

// Written as escapes, each part is read by the module as one stand-in
// byte, 1A, which the output's escapes take the place of; a 1A of the text
// is a character of its own, told apart by its place. The text's own 1As
// alone, in runs, just before and after parts of every length, at the
// start and the end, and among thousands of parts across the ends of
// reads (64 KiB) and of the output's pieces: the output and the counts
// against the module alone, with the escapes of characters without a form
// read off the output too.
TEST_P(DirtyInput, StandInBytesOfTheTextAmongParts) {
    const direction& d = GetParam();
    const bool utf8 = d.from == forward.from;
    const std::string sub = "\x1A";
    const std::vector<std::string> parts =
        utf8 ? std::vector<std::string>{"\xFF", "\x80", "\xC3", "\xE2\x82", "\xF0\xA0\x80", "\xC0\x80"}
             : std::vector<std::string>{"\xFF", "\x80", "\xA4", "\xFE\xFE"};
    const std::string lost = utf8 ? "\xE2\x98\x83" : "\xA1\x5A";
    std::vector<std::string> fixtures = {sub, sub + sub, "A" + sub + "B", sub + "\n" + sub};
    for (const std::string& p : parts) {
        fixtures.push_back(sub + p);
        fixtures.push_back(p + sub);
        fixtures.push_back(sub + p + sub + sub + p + p + sub);
        fixtures.push_back(p + sub + lost + sub + p);
    }
    std::mt19937 rng(26);
    const std::vector<std::string> pieces = {sub, "A", "\n", lost, utf8 ? "\xE4\xB8\x80" : "\xA4\x40"};
    for (std::size_t size : {70'000u, 300'000u}) {
        std::string dense;
        while (dense.size() < size)
            dense += rng() % 2 ? parts[rng() % parts.size()] : pieces[rng() % pieces.size()];
        fixtures.push_back(dense);
    }
    for (const std::string& in : fixtures) {
        const expected e = reference(d, "hex", in);
        // Forward, the module alone writes a "?" for each character without
        // a form, and nothing else writes one here: dropped with -c, its
        // escapes with --unmappable=hex.
        std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
            {{"-v", "--invalid=hex"}, e.out},
            {{"-v", "--invalid=hex", "--unmappable=hex"}, reference(d, "hex", in, hkhost::NON_ID_REPLACE_HEX).out}};
        if (utf8) {
            std::string dropped;
            for (const char c : e.out)
                if (c != '?') dropped += c;
            cases.push_back({{"-v", "-c", "--invalid=hex"}, dropped});
        }
        for (const auto& [args, out] : cases) {
            SCOPED_TRACE(std::string(d.name) + " " + args[1] + " " + args.back() + ", " +
                         (in.size() < 40 ? hex_of(in, " ") : std::to_string(in.size()) + " bytes"));
            const auto r = run_hkconv(d, args, in);
            const auto differ = std::ranges::mismatch(r.out, out).in1 - r.out.begin();
            EXPECT_TRUE(r.out == out) << "first difference at byte " << differ << " of " << r.out.size()
                                      << " (want " << out.size() << "): "
                                      << hex_of(std::string_view(r.out).substr(differ, 24), " ") << " against "
                                      << hex_of(std::string_view(out).substr(std::min<std::size_t>(differ, out.size()), 24), " ");
            EXPECT_EQ(invalid_in_summary(r.err), e.invalid);
            EXPECT_NE(r.err.find(": " + std::to_string(in.size()) + " bytes in, " + std::to_string(out.size()) +
                                 " bytes out"),
                      std::string::npos)
                << r.err;
            if (HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cli, DirtyInput, ::testing::Values(forward, reverse),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
