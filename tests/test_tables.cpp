// The BIG5-HKSCS mapping tables as linked: their counts, ranges and fixed
// rows, every conversion through them, and agreement with glibc's own
// BIG5-HKSCS converter run as a black box.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <span>
#include <string>
#include <vector>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/BIG5-HKSCS2008_utf8_tab.h"
#include "helpers/split_convert.h"

using namespace hkconv;

namespace {

// Preset in the output variables of from_unicode and to_unicode; finding it unchanged after a
// failed conversion shows that nothing was stored.
constexpr uint32_t untouched = 0xDEADBEEF;

std::span<const code_pair> unicode_rows() {
    return {unicode_big5hk2008_tab, static_cast<size_t>(UNICODE_BIG5HK2008_ROWS)};
}
std::span<const code_pair> reverse_rows() {
    return {big5hk2008_unicode_tab, static_cast<size_t>(big5hk2008_unicode_tab_rows)};
}

// Two runs of 63 and 94 values, so each lead byte has 157 well-formed codes. The gap 7F-A0 belongs
// to neither.
bool is_trail(uint32_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE); }

// Every Big5 code of the right shape from first to last.
std::vector<uint32_t> codes_between(uint32_t first, uint32_t last) {
    std::vector<uint32_t> codes;
    // The bounds are compared with the whole code, so they trim only the first and last lead.
    // A140-A3BF gives 157 + 157 codes for A1 and A2 and 63 + 31 for A3, 408 in all.
    for (uint32_t lead = first >> 8; lead <= last >> 8; ++lead)
        for (uint32_t trail = 0x40; trail <= 0xFE; ++trail) {
            const uint32_t code = lead << 8 | trail;
            if (is_trail(trail) && code >= first && code <= last) codes.push_back(code);
        }
    // Codes come out in ascending order, which callers that compare whole vectors depend on.
    return codes;
}

// "8766 87E0-87FE ..." as codes; a span counts valid trail bytes only.
std::vector<uint32_t> code_list(const std::string& text) {
    std::vector<uint32_t> codes;
    std::istringstream words(text);
    // An empty text yields no words and so an empty list, as the range F9D6-F9FE needs.
    for (std::string w; words >> w;) {
        const size_t dash = w.find('-');
        // Without a dash, find gives npos and substr takes the whole word, so 8766 becomes a span
        // of one code, while 87E0-87FE becomes 31.
        const uint32_t a = std::stoul(w.substr(0, dash), nullptr, 16);
        const uint32_t b = dash == std::string::npos ? a : std::stoul(w.substr(dash + 1), nullptr, 16);
        for (uint32_t c : codes_between(a, b)) codes.push_back(c);
    }
    return codes;
}

// A set drops repeats, so its size equals the number of rows only if no code occurs twice in the
// Unicode table.
std::set<uint32_t> big5_codes() {
    std::set<uint32_t> codes;
    for (const code_pair& p : unicode_rows()) codes.insert(p.value);
    return codes;
}

// Converts one code point, passed as 4 bytes of input; a result other than 4 means no counterpart.
// The check inside is an EXPECT because GoogleTest's ASSERT macros return void and cannot be used
// in a function that returns a value.
std::optional<uint32_t> from_unicode(uint32_t cp) {
    uint32_t inc = untouched;
    if (ucs4_to_big5hk2008_inc(&inc, &cp, 4) != 4) {
        EXPECT_EQ(inc, untouched) << "stored on failure, U+" << std::hex << cp;
        return std::nullopt;
    }
    return inc;
}

// The opposite direction of from_unicode, with the same sentinel check. len starts at 0, so the
// expected 4 must have been stored by the call.
std::optional<uint32_t> to_unicode(uint32_t code) {
    uint32_t ucs4 = untouched;
    unsigned len = 0;
    if (big5hk2008_inc_to_ucs4(&ucs4, &len, code) != 4) {
        EXPECT_EQ(ucs4, untouched) << "stored on failure, " << std::hex << code;
        return std::nullopt;
    }
    EXPECT_EQ(len, 4u);
    return ucs4;
}

// --- counts ----------------------------------------------------------------

TEST(TableCounts, BothTablesHoldTheSame18470PairsOf18456CodePoints) {
    ASSERT_EQ(big5hk2008_unicode_tab_rows, 18470);
    std::set<uint32_t> code_points;
    std::vector<std::pair<uint32_t, uint32_t>> forward, reverse;
    for (const code_pair& p : unicode_rows()) {
        code_points.insert(p.key);
        // Stored as code first, code point second, the order of the reverse table, so that the two
        // lists can be compared directly.
        forward.emplace_back(p.value, p.key);
    }
    for (const code_pair& p : reverse_rows()) reverse.emplace_back(p.key, p.value);
    // Only the forward list is sorted. The comparison below therefore also requires the reverse
    // table to be in ascending order of code, which a binary search over it needs.
    std::sort(forward.begin(), forward.end());
    EXPECT_EQ(big5_codes().size(), 18470u);
    // Nine code points share 23 rows (eight with two, U+FFFD with seven), which is 14 more rows
    // than code points: 18470 - 14 = 18456.
    EXPECT_EQ(code_points.size(), 18456u);
    EXPECT_EQ(forward, reverse);
}

TEST(TableCounts, FirstAndLastRows) {
    EXPECT_EQ(unicode_rows().front().key, 0xA2u);
    EXPECT_EQ(unicode_rows().front().value, 0xA246u);
    EXPECT_EQ(unicode_rows().back().key, 0x2F9D4u);
    EXPECT_EQ(unicode_rows().back().value, 0x8FF0u);
}

TEST(TableCounts, CodesHaveEveryLeadFrom87ToFeAndValidTrails) {
    std::set<uint32_t> leads;
    for (const code_pair& p : unicode_rows()) {
        // Checked before the lead is taken below, since a value above FFFF would make p.value >> 8
        // more than one byte.
        ASSERT_EQ(p.value >> 16, 0u) << std::hex << p.value;
        ASSERT_TRUE(is_trail(p.value & 0xFF)) << std::hex << p.value;
        leads.insert(p.value >> 8);
    }
    // 87 to FE is 120 values, so 120 distinct leads with these two ends leave no lead out.
    EXPECT_EQ(leads.size(), 120u);
    EXPECT_EQ(*leads.begin(), 0x87u);
    EXPECT_EQ(*leads.rbegin(), 0xFEu);
}

// Both ends are inclusive. codes is the number of well-formed codes in the range, rows how many of
// them have a row; A3C0-A3FE has 63 codes and no row.
struct big5_range {
    uint32_t first, last;
    size_t rows, codes;
};

TEST(TableCounts, RowsPerBig5Range) {
    const big5_range ranges[] = {
        {0x8740, 0xA0FE, 3846, 4082}, {0xA140, 0xA3BF, 408, 408},   {0xA3C0, 0xA3FE, 0, 63},
        {0xA440, 0xC67E, 5401, 5401}, {0xC6A1, 0xC8FE, 359, 408},   {0xC940, 0xF9D5, 7652, 7652},
        {0xF9D6, 0xF9FE, 41, 41},     {0xFA40, 0xFEFE, 763, 785},
    };
    const std::set<uint32_t> codes = big5_codes();
    size_t total = 0;
    // Counting the codes of the range, not the table's rows, lets the same loop check the size of
    // the range. 8740-A0FE spans 26 leads, so 26 * 157 = 4082 codes.
    for (const big5_range& r : ranges) {
        const std::vector<uint32_t> span = codes_between(r.first, r.last);
        EXPECT_EQ(span.size(), r.codes) << std::hex << r.first;
        const size_t rows = std::count_if(span.begin(), span.end(),
                                          [&](uint32_t c) { return codes.count(c) != 0; });
        EXPECT_EQ(rows, r.rows) << std::hex << r.first;
        total += rows;
    }
    EXPECT_EQ(total, 18470u);  // no row outside the ranges
}

// Names each code that RowsPerBig5Range only counts as absent: 4082 - 3846 = 236, 408 - 359 = 49
// and 785 - 763 = 22. A change to the table's rows has to be carried into both tests.
TEST(TableCounts, HkscsCodesWithoutRow) {
    const struct {
        uint32_t first, last;
        size_t count;
        const char* list;
    } ranges[] = {
        {0x8740, 0xA0FE, 236,
         "8766 87E0-87FE 88AB-88FE 8942 8944-8945 894A-894B 89A7-89AA 89AF 89B3-89B4 89C0 89C4 "
         "8A42 8A63 8A75 8AAB 8AB1 8ABA 8AC8 8ACD 8ADD-8ADE 8AF5 8B54 8BDD 8BFE 8CA6 8CC6-8CC8 "
         "8CCD 8CE5 8D41 8E69 8E6F 8E7E 8EAB 8EB4 8ECD 8ED0 8F57 8F69 8F6E 8FCB-8FCC 8FFE 906D "
         "907A 90DC 90F1 91BF 9244 92AF-92B2 92C8 92D1 9447 94CA 95D9 9644 96ED 96FC 9B61 9B76 "
         "9B78 9B7B 9BC6 9BDE 9BEC 9BF6 9C42 9C53 9C62 9C68 9C6B 9C77 9CBC-9CBD 9CD0 9D57 9D5A "
         "9DC4 9EA9 9EAC 9EC4 9EEF 9EF4 9EFD 9F4E 9F60 9F66 9FAD 9FB1 9FC0 9FC8 9FCB 9FD8 9FDA "
         "9FE6 9FEA 9FEF A054 A057 A05A A062-A063 A072 A077 A0A5 A0AD A0AF A0D3 A0D5 A0DF A0E1 "
         "A0E4"},
        {0xC6A1, 0xC8FE, 49, "C6CF C6D3 C6D5 C6D7 C6DE-C6DF C8A5-C8CC C8F2-C8F4"},
        {0xF9D6, 0xF9FE, 0, ""},
        {0xFA40, 0xFEFE, 22,
         "FA5F FA66 FABD FAC5 FAD5 FB48 FBB8 FBF3 FBF9 FC4F FC6C FCB9 FCE2 FCF1 FDB7-FDB8 FDBB "
         "FDF1 FE52 FE6F FEAA FEDD"},
    };
    const std::set<uint32_t> codes = big5_codes();
    for (const auto& r : ranges) {
        std::vector<uint32_t> absent;
        for (uint32_t c : codes_between(r.first, r.last))
            if (!codes.count(c)) absent.push_back(c);
        const std::vector<uint32_t> listed = code_list(r.list);
        // The count is checked apart from the contents, so a slip in the typed list can be told
        // from a change in the table.
        EXPECT_EQ(listed.size(), r.count) << std::hex << r.first;
        EXPECT_EQ(absent, listed) << std::hex << r.first;
    }
}

TEST(TableCounts, RowsPerUnicodeBlock) {
    const struct {
        uint32_t first, last;
        size_t rows;
    } blocks[] = {
        {0x00A2, 0x02D9, 67},    {0x0391, 0x0451, 114},   {0x1EBE, 0x1EC1, 4},
        {0x2013, 0x273D, 185},   {0x2E80, 0x2F33, 29},    {0x3000, 0x33D5, 273},
        {0x3435, 0x4D9C, 574},   {0x4E00, 0x9FCB, 15352}, {0xF325, 0xF346, 4},
        {0xF907, 0xFA0D, 3},     {0xFE30, 0xFE6B, 50},    {0xFF01, 0xFFED, 95},
        {0xFFFD, 0xFFFD, 7},     {0x20021, 0x2A6A9, 1701}, {0x2ADFF, 0x2ADFF, 1},
        {0x2F825, 0x2F9D4, 11},
    };
    size_t total = 0;
    for (const auto& b : blocks) {
        // Counts rows, not distinct code points, so U+FFFD alone contributes 7.
        const size_t rows = std::count_if(unicode_rows().begin(), unicode_rows().end(),
                                          [&](const code_pair& p) {
                                              return p.key >= b.first && p.key <= b.last;
                                          });
        EXPECT_EQ(rows, b.rows) << std::hex << b.first;
        total += rows;
    }
    EXPECT_EQ(total, 18470u);  // no row outside the blocks
    const size_t bmp = std::count_if(unicode_rows().begin(), unicode_rows().end(),
                                     [](const code_pair& p) { return p.key <= 0xFFFF; });
    // The blocks beyond the BMP hold 1701 + 1 + 11 = 1713 rows, which is what remains of 18470
    // after these.
    EXPECT_EQ(bmp, 16757u);
    EXPECT_EQ(18470 - bmp, 1713u);
}

// Looks in the BMP's private area E000-F8FF and in everything from F0000 up, planes 15 and 16
// included. The compatibility ideographs from F907 lie just above the first range and are not
// counted.
TEST(TableCounts, OnlyTheFourComposedCharactersHavePrivateUseRows) {
    std::map<uint32_t, uint32_t> pua;
    for (const code_pair& p : unicode_rows())
        if ((p.key >= 0xE000 && p.key <= 0xF8FF) || p.key >= 0xF0000) pua[p.key] = p.value;
    const std::map<uint32_t, uint32_t> expected = {
        {0xF325, 0x8862}, {0xF327, 0x8864}, {0xF344, 0x88A3}, {0xF346, 0x88A5}};
    EXPECT_EQ(pua, expected);
}

// --- fixed rows ------------------------------------------------------------

TEST(TableRows, TellingRowsFromBig5) {
    // Each pair is the Big5 code and then its code point, the reverse of the order in the
    // EdgeCases test for FromUnicode. Seven codes share U+FFFD, which is possible because the
    // lookup goes from the code.
    const std::pair<uint32_t, uint32_t> rows[] = {
        {0xA140, 0x3000}, {0xA145, 0x2022}, {0xA14E, 0xFF64},  {0xA156, 0x2013},
        {0xA1C2, 0x203E}, {0xA1E3, 0x223C}, {0xA1F2, 0x2641},  {0xA1F3, 0x2609},
        {0xA241, 0xFF0F}, {0xA242, 0xFF3C}, {0xA244, 0x00A5},  {0xA246, 0x00A2},
        {0xA247, 0x00A3}, {0xA440, 0x4E00}, {0xC94A, 0xFA0C},  {0xDDFC, 0xFA0D},
        {0x8740, 0x43F0}, {0x8840, 0x31C0}, {0x8841, 0x31C1},  {0x8842, 0x31C2},
        {0x8843, 0x31C3}, {0x8844, 0x31C4}, {0x8866, 0x00CA},  {0x88A7, 0x00EA},
        {0x88A9, 0x23DA}, {0x88AA, 0x23DB}, {0x87DC, 0x2ADFF}, {0x87DF, 0x9FCB},
        {0xC6CD, 0x2F33}, {0xC879, 0x31CF}, {0xF9FE, 0xFFED},  {0xFA40, 0x20547},
        {0xFEFE, 0x79D4}, {0x9C71, 0x20021},
        {0xA15A, 0xFFFD}, {0xA1C3, 0xFFFD}, {0xA1C5, 0xFFFD},  {0xA1FE, 0xFFFD},
        {0xA240, 0xFFFD}, {0xA2CC, 0xFFFD}, {0xA2CE, 0xFFFD},
        {0x8862, 0xF325}, {0x8864, 0xF327}, {0x88A3, 0xF344},  {0x88A5, 0xF346},
    };
    for (const auto& [code, cp] : rows) EXPECT_EQ(to_unicode(code), cp) << std::hex << code;
}

TEST(TableRows, CodePointsLeftWithoutRowByTheTellingRows) {
    for (uint32_t cp : {0x00AF, 0x02CD, 0x2027, 0x2215, 0x2295, 0x2299, 0xFE51, 0xFF5E, 0xFFE3,
                        0xFFE5})
        EXPECT_EQ(from_unicode(cp), std::nullopt) << std::hex << cp;
}

// rows lists the codes in table order, and converts_to is the one that from_unicode must give. It
// need not be the first: U+2550 takes its first row, U+2561 its second and U+FFFD the last of
// seven. A binary search returns whichever equal row it probes first, and the probes depend on the
// table's length, so adding or removing rows elsewhere can change the choice.
struct same_code_point {
    uint32_t cp;
    std::vector<uint32_t> rows;
    uint32_t converts_to;
};

const std::vector<same_code_point> several_rows = {
    {0x2550, {0xF9F9, 0xA2A4}, 0xF9F9},
    {0x255E, {0xA2A5, 0xF9E9}, 0xA2A5},
    {0x2561, {0xF9EB, 0xA2A7}, 0xA2A7},
    {0x256A, {0xA2A6, 0xF9EA}, 0xA2A6},
    {0x256D, {0xF9FA, 0xA27E}, 0xF9FA},
    {0x256E, {0xA2A1, 0xF9FB}, 0xF9FB},
    {0x256F, {0xF9FD, 0xA2A3}, 0xA2A3},
    {0x2570, {0xF9FC, 0xA2A2}, 0xA2A2},
    {0xFFFD, {0xA1C5, 0xA1C3, 0xA2CC, 0xA2CE, 0xA1FE, 0xA240, 0xA15A}, 0xA15A},
};

TEST(TableRows, NineCodePointsWithSeveralRowsInFixedOrder) {
    // Rows are appended in table order, so the comparison below checks the order of equal keys as
    // well as their codes.
    std::map<uint32_t, std::vector<uint32_t>> by_cp;
    for (const code_pair& p : unicode_rows()) by_cp[p.key].push_back(p.value);
    std::erase_if(by_cp, [](const auto& e) { return e.second.size() < 2; });
    // Equal sizes, together with a match for each listed code point, prove that no other code
    // point is repeated. It comes before the loop because by_cp[s.cp] would add an empty entry for
    // a missing key.
    ASSERT_EQ(by_cp.size(), several_rows.size());
    for (const same_code_point& s : several_rows) EXPECT_EQ(by_cp[s.cp], s.rows) << std::hex << s.cp;
}

TEST(TableRows, NineCodePointsConvertToTheirFixedCode) {
    for (const same_code_point& s : several_rows)
        EXPECT_EQ(from_unicode(s.cp), s.converts_to) << std::hex << s.cp;
}

// Shows that a trip from Big5 and back can change the code: A2A4 reads as U+2550, which converts
// to F9F9.
TEST(TableRows, EveryCodeOfARepeatedCodePointReadsBackAsIt) {
    for (const same_code_point& s : several_rows)
        for (uint32_t code : s.rows) EXPECT_EQ(to_unicode(code), s.cp) << std::hex << code;
}

// --- every conversion ------------------------------------------------------

TEST(FromUnicode, EveryRowConvertsToItsCodeOrTheFixedChoice) {
    std::map<uint32_t, uint32_t> fixed;
    for (const same_code_point& s : several_rows) fixed[s.cp] = s.converts_to;
    for (const code_pair& p : unicode_rows()) {
        // For a repeated code point every one of its rows expects the same fixed code, not its own
        // value; the row U+2550 to A2A4 still expects F9F9.
        const uint32_t expected = fixed.count(p.key) ? fixed[p.key] : p.value;
        ASSERT_EQ(from_unicode(p.key), expected) << std::hex << p.key;
    }
}

TEST(FromUnicode, CodePointsWithoutRowHaveNoCounterpart) {
    std::set<uint32_t> keys;
    for (const code_pair& p : unicode_rows()) keys.insert(p.key);
    // Starts at 80 because ASCII converts to itself without having a row in the table. Surrogates
    // are included and must also give nothing.
    for (uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
        if (keys.count(cp)) continue;
        ASSERT_EQ(from_unicode(cp), std::nullopt) << std::hex << cp;
    }
    // Values beyond Unicode must fail too. The last lies just below ffff0000; from there up values
    // can pass through, as ffff0001 does in EdgeCases.
    for (uint32_t cp : {0x110000u, 0x7FFFFFFFu, 0x80000000u, 0xfffeffffu})
        EXPECT_EQ(from_unicode(cp), std::nullopt) << std::hex << cp;
}

TEST(FromUnicode, EdgeCases) {
    const std::pair<uint32_t, std::optional<uint32_t>> cases[] = {
        {0x0041, 0x41},     {0x0000, 0},         {0x007F, 0x7F},     {0x0080, std::nullopt},
        {0x00A1, std::nullopt}, {0x00A2, 0xA246}, {0x2F9D4, 0x8FF0}, {0xFFFF, std::nullopt},
        {0x4E00, 0xA440},   {0x00A5, 0xA244},    {0x00CA, 0x8866},   {0x00EA, 0x88A7},
        {0xFF5E, std::nullopt}, {0xFFE5, std::nullopt}, {0x0304, std::nullopt},
        {0x030C, std::nullopt}, {0x20021, 0x9C71}, {0x1F600, std::nullopt},
        {0x10FFFF, std::nullopt}, {0xF325, 0x8862}, {0xF346, 0x88A5}, {0xffff0001, 0xffff0001},
    };
    for (const auto& [cp, expected] : cases) EXPECT_EQ(from_unicode(cp), expected) << std::hex << cp;
}

TEST(ToUnicode, EveryRowOfTheReverseTable) {
    for (const code_pair& p : reverse_rows()) ASSERT_EQ(to_unicode(p.key), p.value) << std::hex << p.key;
}

TEST(ToUnicode, EveryWellFormedCodeWithoutRowHasNoValue) {
    const std::set<uint32_t> codes = big5_codes();
    size_t without = 0;
    // The span starts at lead 81, although the table's first lead is 87, so the six empty leads
    // before it are tried as well.
    for (uint32_t code : codes_between(0x8140, 0xFEFE)) {
        if (codes.count(code)) continue;
        ASSERT_EQ(to_unicode(code), std::nullopt) << std::hex << code;
        ++without;
    }
    // 126 leads from 81 to FE with 157 trails each make 19782 codes, which leaves 1312 without a
    // row. The count also confirms that each row's code was met in the loop.
    EXPECT_EQ(without, 126u * 157u - 18470u);
}

TEST(ToUnicode, EdgeCases) {
    const std::pair<uint32_t, std::optional<uint32_t>> cases[] = {
        {0xA440, 0x4E00},       {0xA2A4, 0x2550},       {0xF9F9, 0x2550},
        {0xA1C3, 0xFFFD},       {0xA15A, 0xFFFD},       {0x8140, std::nullopt},
        {0xA3C0, std::nullopt}, {0xA3E1, std::nullopt}, {0x8E69, std::nullopt},
        {0xC8A5, std::nullopt}, {0x8862, 0xF325},
    };
    for (const auto& [code, expected] : cases) EXPECT_EQ(to_unicode(code), expected) << std::hex << code;
}

// The direct table from Big5 to UTF-8 gives every byte pair the UTF-8 of
// the value that the sorted table gives its code, and nothing where the
// sorted table has no row or the pair is no code at all.
TEST(DirectToUtf8, EveryBytePairAsTheSortedTable) {
    // One entry for each of the 256 possible second bytes of a lead, valid trail or not.
    ASSERT_EQ(big5hk2008_utf8_tab_entries, size_t{BIG5_UTF8_LEADS} * 256);
    size_t held = 0;
    for (uint32_t code = 0; code < 0x10000; ++code) {
        const uint32_t entry = big5_utf8_entry(code, big5hk2008_utf8_tab_entries);
        // Malformed pairs skip the search and take row -1, so they too must have entry 0, the mark
        // for no character.
        const bool well_formed = code >= 0x8100 && code < 0xFF00 && is_trail(code & 0xFF);
        const int row = well_formed ? binsearch(code, big5hk2008_unicode_tab, big5hk2008_unicode_tab_rows) : -1;
        if (row < 0) {
            ASSERT_EQ(entry, 0u) << std::hex << code;
            continue;
        }
        unsigned char bytes[4] = {};
        const size_t len = write_utf8_entry(bytes, entry);
        ASSERT_EQ(hktest::hex(std::string(reinterpret_cast<char*>(bytes), len)),
                  hktest::hex(hktest::utf8(big5hk2008_unicode_tab[row].value)))
            << std::hex << code;
        ++held;
    }
    // Guards against the loop passing with too few entries compared: the number must equal the
    // rows of the sorted table.
    EXPECT_EQ(held, 18470u);
}

// Written bytes are the entry's and not one more, whatever its length.
TEST(DirectToUtf8, WritesExactlyTheEntrysBytes) {
    // Covers each length that the table's characters need, two, three and four bytes.
    const std::pair<uint32_t, std::string> cases[] = {
        {0xA440, "\xE4\xB8\x80"},      // U+4E00
        {0x9C71, "\xF0\xA0\x80\xA1"},  // U+20021
        {0xA1C3, "\xEF\xBF\xBD"},      // U+FFFD
        {0x8866, "\xC3\x8A"},          // U+00CA
        {0x8862, "\xEF\x8C\xA5"},      // U+F325, the composed character's row
    };
    for (const auto& [code, utf8] : cases) {
        // Longer than the longest sequence, so at least two filler bytes follow it. For U+00CA,
        // two bytes long, the last four must still be 55.
        unsigned char bytes[6];
        std::memset(bytes, 0x55, sizeof bytes);
        const size_t len = write_utf8_entry(bytes, big5_utf8_entry(code, big5hk2008_utf8_tab_entries));
        EXPECT_EQ(hktest::hex(std::string(reinterpret_cast<char*>(bytes), len)), hktest::hex(utf8))
            << std::hex << code;
        for (size_t i = len; i < sizeof bytes; ++i) EXPECT_EQ(bytes[i], 0x55) << std::hex << code;
    }
}

// --- glibc as an independent converter -------------------------------------

class glibc_big5hkscs {
public:
    // iconv_open takes the target encoding first, so this converts from UTF-8. On failure it
    // returns (iconv_t)-1, which ok() detects and which the destructor must not pass to
    // iconv_close.
    glibc_big5hkscs() : cd_(iconv_open("BIG5-HKSCS", "UTF-8")) {}
    ~glibc_big5hkscs() {
        if (ok()) iconv_close(cd_);
    }
    // The object owns its descriptor; a copy would close the same one a second time.
    glibc_big5hkscs(const glibc_big5hkscs&) = delete;
    glibc_big5hkscs& operator=(const glibc_big5hkscs&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // The bytes of one code point, flushed (glibc holds a base letter back
    // to see whether a combining mark follows); nothing when it refuses.
    std::optional<std::string> convert(uint32_t cp) {
        // A named, writable string, because iconv takes a pointer to non-const input and advances
        // it while converting.
        std::string in = hktest::utf8(cp);
        char out[16];
        char* ip = in.data();
        size_t il = in.size();
        char* op = out;
        size_t ol = sizeof out;
        // The second call runs only if the first succeeded and appends the held letter to the same
        // buffer. U+00CA, for one, might not come out without it.
        if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1) ||
            iconv(cd_, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) {
            // Puts the descriptor back in its initial state, so that a refused code point cannot
            // affect the next one.
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
            return std::nullopt;
        }
        // May be empty, which means success without output and is distinct from nullopt; the tag
        // characters in the list below depend on this.
        return std::string(out, op);
    }

private:
    iconv_t cd_;
};

// Turns the code of from_unicode into bytes with inc_to_mb, so that it can be compared with
// glibc's output.
std::optional<std::string> ours(uint32_t cp) {
    const std::optional<uint32_t> inc = from_unicode(cp);
    if (!inc) return std::nullopt;
    unsigned char mb[4];
    size_t len;
    inc_to_mb(mb, &len, *inc);
    return std::string(reinterpret_cast<char*>(mb), len);
}

// Keeps the two empty-looking outcomes apart in failure messages: a refusal and a success that
// wrote nothing. The bytes A4 40 print as "a4 40 "; unsigned{c} makes the stream write a number
// instead of a character.
std::string show(const std::optional<std::string>& b) {
    if (!b) return "no counterpart";
    std::ostringstream os;
    os << std::hex;
    for (unsigned char c : *b) os << unsigned{c} << ' ';
    return os.str() + (b->empty() ? "(nothing, success)" : "");
}

// Where the two converters differ on purpose.
struct by_design {
    // Inclusive at both ends; a single code point has first equal to last.
    uint32_t first, last;
    const char* why;
};
const by_design glibc_differences[] = {
    {0x0080, 0x0080, "glibc writes the byte 80; our table has no row below U+00A2"},
    {0x255E, 0x255E, "box drawing coded twice; we convert to A2A5, glibc to F9E9"},
    {0x2561, 0x2561, "box drawing coded twice; we convert to A2A7, glibc to F9EB"},
    {0x256A, 0x256A, "box drawing coded twice; we convert to A2A6, glibc to F9EA"},
    {0x256F, 0x256F, "box drawing coded twice; we convert to A2A3, glibc to F9FD"},
    {0x2570, 0x2570, "box drawing coded twice; we convert to A2A2, glibc to F9FC"},
    {0xF325, 0xF325, "private-use row of 8862; glibc maps 8862 to U+00CA U+0304 instead"},
    {0xF327, 0xF327, "private-use row of 8864; glibc maps 8864 to U+00CA U+030C instead"},
    {0xF344, 0xF344, "private-use row of 88A3; glibc maps 88A3 to U+00EA U+0304 instead"},
    {0xF346, 0xF346, "private-use row of 88A5; glibc maps 88A5 to U+00EA U+030C instead"},
    {0xFFFD, 0xFFFD, "the seven standard codes without a character are U+FFFD; we convert to "
                     "A15A, glibc has no such row"},
    {0xE0000, 0xE007F, "tag characters: glibc drops them and reports success; we have no row "
                       "outside the BMP and plane 2, so they are non-identical"},
};

// Returns the entry that covers cp, or null when the two converters are expected to agree.
const by_design* expected_difference(uint32_t cp) {
    for (const by_design& d : glibc_differences)
        if (cp >= d.first && cp <= d.last) return &d;
    return nullptr;
}

TEST(AgainstGlibc, EveryCodePointAgreesExceptTheListedDifferences) {
    glibc_big5hkscs glibc;
    // Must stop the test here, since convert needs a valid descriptor.
    ASSERT_TRUE(glibc.ok()) << "glibc has no UTF-8 to BIG5-HKSCS converter";
    for (uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
        // Surrogates have no valid UTF-8 form, so there is no input to give glibc for them.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::optional<std::string> theirs = glibc.convert(cp);
        const std::optional<std::string> mine = ours(cp);
        if (const by_design* d = expected_difference(cp)) {
            // A listed code point must really differ, so an entry that no longer applies fails the
            // test instead of hiding a result. A tag character passes because our nullopt is not
            // equal to glibc's empty string.
            EXPECT_NE(mine, theirs) << "listed difference no longer differs, U+" << std::hex << cp
                                    << ": " << d->why;
            continue;
        }
        EXPECT_EQ(mine, theirs) << "U+" << std::hex << cp << ": ours " << show(mine)
                                << ", glibc " << show(theirs);
    }
}

}  // namespace
