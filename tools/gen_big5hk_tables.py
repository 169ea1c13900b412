#!/usr/bin/env python3
"""Generate the BIG5-HKSCS:2008 mapping tables from the glibc locale charmap.

Reads the BIG5-HKSCS charmap of the Debian package "locales"
(/usr/share/i18n/charmaps/BIG5-HKSCS.gz: lines "<Uxxxx> /xHH/xHH NAME") and
writes three C++ units:

  BIG5-HKSCS2008_unicode_tab.cpp  unicode_big5hk2008_tab, Unicode to Big5
  BIG5-HKSCS2008_reverse_tab.cpp  big5hk2008_unicode_tab, Big5 to Unicode
  BIG5-HKSCS2008_utf8_tab.cpp     big5hk2008_utf8_tab, Big5 to UTF-8 by
                                  direct lookup (the same pairs)

The charmap is completed the way our repertoire wants it: the seven standard
codes without a Unicode character map to U+FFFD, the four composed characters
(comment lines carrying two-character sequences) map to the private-use code
points U+F325, U+F327, U+F344, U+F346, and the eight box-drawing duplicates
(lines marked %IRREVERSIBLE%) are kept as ordinary rows.

Every count, range, missing code and fixed row that the repertoire is known
to have is checked before anything is written; any difference is fatal.

Usage: gen_big5hk_tables.py [--charmap PATH] [--out-dir DIR]
Python 3 standard library only.
"""

import argparse
import gzip
import os
import re
import sys

DEFAULT_CHARMAP = "/usr/share/i18n/charmaps/BIG5-HKSCS.gz"
TOOL = "tools/gen_big5hk_tables.py"
ROWS = 18470
CODE_POINTS = 18456

# Standard Big5 codes that carry no Unicode character.
FFFD_CODES = [0xA15A, 0xA1C3, 0xA1C5, 0xA1FE, 0xA240, 0xA2CC, 0xA2CE]

# Composed characters: the charmap's two-character sequence, and the
# private-use code point that stands for it in our tables.
COMPOSED = {
    0x8862: ((0x00CA, 0x0304), 0xF325),
    0x8864: ((0x00CA, 0x030C), 0xF327),
    0x88A3: ((0x00EA, 0x0304), 0xF344),
    0x88A5: ((0x00EA, 0x030C), 0xF346),
}

IRREVERSIBLE_CODES = {0xA27E, 0xA2A1, 0xA2A2, 0xA2A3, 0xA2A4, 0xA2A5, 0xA2A6, 0xA2A7}

# (first, last, is_standard, expected rows, expected codes in the range)
BIG5_RANGES = [
    (0x8740, 0xA0FE, False, 3846, 4082),
    (0xA140, 0xA3BF, True, 408, 408),
    (0xA3C0, 0xA3FE, None, 0, 63),
    (0xA440, 0xC67E, True, 5401, 5401),
    (0xC6A1, 0xC8FE, False, 359, 408),
    (0xC940, 0xF9D5, True, 7652, 7652),
    (0xF9D6, 0xF9FE, False, 41, 41),
    (0xFA40, 0xFEFE, False, 763, 785),
]

# HKSCS codes without a row, by range; "A-B" spans count valid trails only.
MISSING_HKSCS = {
    0x8740: (236, """8766 87E0-87FE 88AB-88FE 8942 8944-8945 894A-894B 89A7-89AA 89AF
        89B3-89B4 89C0 89C4 8A42 8A63 8A75 8AAB 8AB1 8ABA 8AC8 8ACD 8ADD-8ADE 8AF5
        8B54 8BDD 8BFE 8CA6 8CC6-8CC8 8CCD 8CE5 8D41 8E69 8E6F 8E7E 8EAB 8EB4 8ECD
        8ED0 8F57 8F69 8F6E 8FCB-8FCC 8FFE 906D 907A 90DC 90F1 91BF 9244 92AF-92B2
        92C8 92D1 9447 94CA 95D9 9644 96ED 96FC 9B61 9B76 9B78 9B7B 9BC6 9BDE 9BEC
        9BF6 9C42 9C53 9C62 9C68 9C6B 9C77 9CBC-9CBD 9CD0 9D57 9D5A 9DC4 9EA9 9EAC
        9EC4 9EEF 9EF4 9EFD 9F4E 9F60 9F66 9FAD 9FB1 9FC0 9FC8 9FCB 9FD8 9FDA 9FE6
        9FEA 9FEF A054 A057 A05A A062-A063 A072 A077 A0A5 A0AD A0AF A0D3 A0D5 A0DF
        A0E1 A0E4"""),
    0xC6A1: (49, "C6CF C6D3 C6D5 C6D7 C6DE-C6DF C8A5-C8CC C8F2-C8F4"),
    0xF9D6: (0, ""),
    0xFA40: (22, """FA5F FA66 FABD FAC5 FAD5 FB48 FBB8 FBF3 FBF9 FC4F FC6C FCB9 FCE2
        FCF1 FDB7-FDB8 FDBB FDF1 FE52 FE6F FEAA FEDD"""),
}

# (first code point, last code point, expected rows)
UNICODE_BLOCKS = [
    (0x00A2, 0x02D9, 67),
    (0x0391, 0x0451, 114),
    (0x1EBE, 0x1EC1, 4),
    (0x2013, 0x273D, 185),
    (0x2E80, 0x2F33, 29),
    (0x3000, 0x33D5, 273),
    (0x3435, 0x4D9C, 574),
    (0x4E00, 0x9FCB, 15352),
    (0xF325, 0xF346, 4),
    (0xF907, 0xFA0D, 3),
    (0xFE30, 0xFE6B, 50),
    (0xFF01, 0xFFED, 95),
    (0xFFFD, 0xFFFD, 7),
    (0x20021, 0x2A6A9, 1701),
    (0x2ADFF, 0x2ADFF, 1),
    (0x2F825, 0x2F9D4, 11),
]

# Rows whose values settle where published mappings disagree (Big5, Unicode).
TELLING_ROWS = [
    (0xA140, 0x3000), (0xA145, 0x2022), (0xA14E, 0xFF64), (0xA156, 0x2013),
    (0xA1C2, 0x203E), (0xA1E3, 0x223C), (0xA1F2, 0x2641), (0xA1F3, 0x2609),
    (0xA241, 0xFF0F), (0xA242, 0xFF3C), (0xA244, 0x00A5), (0xA246, 0x00A2),
    (0xA247, 0x00A3), (0xA440, 0x4E00), (0xC94A, 0xFA0C), (0xDDFC, 0xFA0D),
    (0x8740, 0x43F0), (0x8840, 0x31C0), (0x8841, 0x31C1), (0x8842, 0x31C2),
    (0x8843, 0x31C3), (0x8844, 0x31C4), (0x8866, 0x00CA), (0x88A7, 0x00EA),
    (0x88A9, 0x23DA), (0x88AA, 0x23DB), (0x87DC, 0x2ADFF), (0x87DF, 0x9FCB),
    (0xC6CD, 0x2F33), (0xC879, 0x31CF), (0xF9FE, 0xFFED), (0xFA40, 0x20547),
    (0xFEFE, 0x79D4), (0x9C71, 0x20021),
    (0x8862, 0xF325), (0x8864, 0xF327), (0x88A3, 0xF344), (0x88A5, 0xF346),
]

# Code points that the telling rows leave without a row.
NO_ROW_CODE_POINTS = [0x00AF, 0x02CD, 0x2027, 0x2215, 0x2295, 0x2299, 0xFE51, 0xFF5E,
                      0xFFE3, 0xFFE5]

# Code points with several rows: the rows in table order, and the code that
# the search from Unicode must find.
SAME_CODE_POINT = [
    (0x2550, [0xF9F9, 0xA2A4], 0xF9F9),
    (0x255E, [0xA2A5, 0xF9E9], 0xA2A5),
    (0x2561, [0xF9EB, 0xA2A7], 0xA2A7),
    (0x256A, [0xA2A6, 0xF9EA], 0xA2A6),
    (0x256D, [0xF9FA, 0xA27E], 0xF9FA),
    (0x256E, [0xA2A1, 0xF9FB], 0xF9FB),
    (0x256F, [0xF9FD, 0xA2A3], 0xA2A3),
    (0x2570, [0xF9FC, 0xA2A2], 0xA2A2),
    (0xFFFD, [0xA1C5, 0xA1C3, 0xA2CC, 0xA2CE, 0xA1FE, 0xA240, 0xA15A], 0xA15A),
]

FIRST_ROW = (0x00A2, 0xA246)
LAST_ROW = (0x2F9D4, 0x8FF0)

# Shape of the direct table from Big5 to UTF-8: one row of 256 entries per
# lead byte from the first one that carries a character.
DIRECT_FIRST_LEAD = 0x87
DIRECT_LEADS = 120

LINE_RE = re.compile(r"^(%IRREVERSIBLE%)?<U([0-9A-Fa-f]{4,8})>\s+((?:/x[0-9A-Fa-f]{2})+)\s")
COMPOSED_RE = re.compile(r"^%<U([0-9A-Fa-f]{4,8})><U([0-9A-Fa-f]{4,8})>\s+/x([0-9A-Fa-f]{2})/x([0-9A-Fa-f]{2})\s*$")


class TableError(Exception):
    pass


def check(cond, message):
    if not cond:
        raise TableError(message)


def is_trail(b):
    return 0x40 <= b <= 0x7E or 0xA1 <= b <= 0xFE


def codes_between(first, last):
    """Every Big5 code of the right shape from first to last."""
    return [(lead << 8) | trail
            for lead in range(first >> 8, (last >> 8) + 1)
            for trail in range(0x40, 0xFF)
            if is_trail(trail) and first <= ((lead << 8) | trail) <= last]


def parse_code_list(text):
    codes = []
    for item in text.split():
        if "-" in item:
            a, b = (int(x, 16) for x in item.split("-"))
            check(a <= b, f"bad span {item}")
            codes.extend(codes_between(a, b))
        else:
            codes.append(int(item, 16))
    return codes


def read_charmap(path):
    """Big5 code -> code point, with the completion described above."""
    with gzip.open(path, "rt", encoding="ascii") as f:
        lines = f.read().splitlines()
    check("CHARMAP" in lines and "END CHARMAP" in lines, "no CHARMAP section")
    body = lines[lines.index("CHARMAP") + 1:lines.index("END CHARMAP")]

    pairs = {}
    irreversible = set()
    composed = {}
    for line in body:
        m = COMPOSED_RE.match(line)
        if m:
            code = (int(m.group(3), 16) << 8) | int(m.group(4), 16)
            check(code not in composed, f"composed code {code:04X} twice")
            composed[code] = (int(m.group(1), 16), int(m.group(2), 16))
            continue
        if line.startswith("%") and not line.startswith("%IRREVERSIBLE%"):
            continue
        m = LINE_RE.match(line + " ")
        check(m is not None, f"unreadable charmap line: {line!r}")
        cp = int(m.group(2), 16)
        raw = [int(x, 16) for x in m.group(3).split("/x")[1:]]
        if len(raw) == 1:
            # Single bytes are converted without a table: ASCII is its own
            # value, and 0x80 has no character in our repertoire.
            check(m.group(1) is None, f"irreversible single byte: {line!r}")
            check(raw[0] == cp and cp <= 0x80, f"unexpected single-byte line: {line!r}")
            continue
        check(len(raw) == 2, f"unexpected byte count: {line!r}")
        code = (raw[0] << 8) | raw[1]
        check(code not in pairs, f"Big5 code {code:04X} twice in the charmap")
        pairs[code] = cp
        if m.group(1):
            irreversible.add(code)

    check(irreversible == IRREVERSIBLE_CODES,
          f"irreversible codes differ: {sorted(map(hex, irreversible ^ IRREVERSIBLE_CODES))}")
    check(composed == {c: seq for c, (seq, _) in COMPOSED.items()},
          f"composed characters differ: {composed}")
    for code in FFFD_CODES:
        check(code not in pairs, f"{code:04X} has a character in the charmap")
        pairs[code] = 0xFFFD
    for code, (_, pua) in COMPOSED.items():
        check(code not in pairs, f"composed code {code:04X} also has a plain line")
        pairs[code] = pua
    return pairs


def search_first_probe(table, key):
    """The table search of the encoding: signed bounds, mid rounding down."""
    lo, hi = 0, len(table) - 1
    while lo <= hi:
        mid = lo + (hi - lo) // 2
        k = table[mid][0]
        if key < k:
            hi = mid - 1
        elif key > k:
            lo = mid + 1
        else:
            return mid
    return -1


def verify(pairs):
    check(len(pairs) == ROWS, f"{len(pairs)} rows, not {ROWS}")
    check(len(set(pairs.values())) == CODE_POINTS,
          f"{len(set(pairs.values()))} code points, not {CODE_POINTS}")

    leads = set()
    for code in pairs:
        lead, trail = code >> 8, code & 0xFF
        check(0x87 <= lead <= 0xFE, f"code {code:04X}: lead byte out of range")
        check(is_trail(trail), f"code {code:04X}: bad trail byte")
        leads.add(lead)
    check(len(leads) == 120, f"{len(leads)} lead bytes occur, not 120")

    in_ranges = 0
    standard_rows = hkscs_rows = 0
    for first, last, standard, rows, size in BIG5_RANGES:
        span = codes_between(first, last)
        check(len(span) == size, f"range {first:04X}-{last:04X} holds {len(span)} codes")
        present = [c for c in span if c in pairs]
        check(len(present) == rows,
              f"range {first:04X}-{last:04X}: {len(present)} rows, not {rows}")
        in_ranges += len(present)
        if standard:
            check(len(present) == size, f"standard range {first:04X}-{last:04X} not full")
            standard_rows += rows
        elif standard is False:
            hkscs_rows += rows
            count, listed = MISSING_HKSCS[first]
            missing = parse_code_list(listed)
            check(len(missing) == count, f"missing list of {first:04X}: {len(missing)} codes")
            absent = sorted(set(span) - set(present))
            check(absent == sorted(missing),
                  f"codes without a row in {first:04X}-{last:04X} differ: "
                  f"{[hex(c) for c in sorted(set(absent) ^ set(missing))]}")
    check(in_ranges == ROWS, "rows outside the known ranges")
    check(standard_rows == 13461 and hkscs_rows == 5009, "standard/HKSCS split differs")

    blocks = [0] * len(UNICODE_BLOCKS)
    for cp in pairs.values():
        hits = [i for i, (a, b, _) in enumerate(UNICODE_BLOCKS) if a <= cp <= b]
        check(len(hits) == 1, f"U+{cp:04X} lies in no known block")
        blocks[hits[0]] += 1
    for (a, b, rows), n in zip(UNICODE_BLOCKS, blocks):
        check(n == rows, f"block U+{a:04X}-U+{b:04X}: {n} rows, not {rows}")
    bmp = sum(1 for cp in pairs.values() if cp <= 0xFFFF)
    plane2 = sum(1 for cp in pairs.values() if 0x20000 <= cp <= 0x2FFFF)
    check(bmp == 16757 and plane2 == 1713, f"{bmp} BMP rows and {plane2} plane-2 rows")
    pua = sorted(c for c, cp in pairs.items()
                 if 0xE000 <= cp <= 0xF8FF or cp >= 0xF0000)
    check(pua == sorted(COMPOSED), f"private-use rows differ: {[hex(c) for c in pua]}")

    for code, cp in TELLING_ROWS:
        check(pairs.get(code) == cp, f"{code:04X} is U+{pairs.get(code, 0):04X}, not U+{cp:04X}")
    values = set(pairs.values())
    for cp in NO_ROW_CODE_POINTS:
        check(cp not in values, f"U+{cp:04X} has a row")

    by_cp = {}
    for code, cp in pairs.items():
        by_cp.setdefault(cp, []).append(code)
    repeated = {cp: codes for cp, codes in by_cp.items() if len(codes) > 1}
    check(set(repeated) == {cp for cp, _, _ in SAME_CODE_POINT},
          f"code points with several rows differ: {[hex(c) for c in repeated]}")
    for cp, order, _ in SAME_CODE_POINT:
        check(sorted(repeated[cp]) == sorted(order), f"rows of U+{cp:04X} differ")


def unicode_order(pairs):
    """Rows by code point; equal code points in their fixed order."""
    fixed = {cp: order for cp, order, _ in SAME_CODE_POINT}

    def rank(item):
        code, cp = item
        return (cp, fixed[cp].index(code) if cp in fixed else 0)

    table = [(cp, code) for code, cp in sorted(pairs.items(), key=rank)]
    check(table[0] == FIRST_ROW and table[-1] == LAST_ROW, "first or last row differs")
    for cp, _, converts_to in SAME_CODE_POINT:
        i = search_first_probe(table, cp)
        check(i >= 0 and table[i][1] == converts_to,
              f"U+{cp:04X} is found as {table[i][1]:04X}, not {converts_to:04X}")
    return table


def packed_utf8(cp):
    """The UTF-8 bytes of a code point as one number, first byte lowest."""
    return int.from_bytes(chr(cp).encode("utf-8"), "little")


def direct_entries(pairs):
    """Entry lead/trail of the direct table: the packed UTF-8 of its code point, 0 without one."""
    entries = [0] * (DIRECT_LEADS * 256)
    for code, cp in pairs.items():
        row = (code >> 8) - DIRECT_FIRST_LEAD
        check(0 <= row < DIRECT_LEADS, f"code {code:04X} outside the direct table")
        entries[row * 256 + (code & 0xFF)] = packed_utf8(cp)
    return entries


def header(charmap, what):
    return (f"// GENERATED FILE - DO NOT EDIT.\n"
            f"// Generated by {TOOL} from {charmap}\n"
            f"// (the BIG5-HKSCS charmap of the Debian package \"locales\").\n"
            f"// {what}\n")


def format_rows(rows, key_width, value_width):
    return "".join(f"    {{0x{k:0{key_width}X}, 0x{v:0{value_width}X}}},\n" for k, v in rows)


ORDER_CHECK = """namespace {{
// Checked at compile time, so that a table edited by hand does not build.
constexpr bool keys_{name}(const code_pair* table, int rows) {{
    for (int i = 1; i < rows; ++i)
        if (!(table[i - 1].key {op} table[i].key)) return false;
    return true;
}}
}}  // namespace
"""


def unicode_unit(charmap, table):
    return (header(charmap, "Unicode to Big5: code point -> Big5 code, ascending by code point;\n"
                            "// equal code points in the order that the table search relies on.")
            + "#include \"encodings/BIG5-HKSCS2008.h\"\n\n"
            + "extern \"C\" constexpr code_pair unicode_big5hk2008_tab[UNICODE_BIG5HK2008_ROWS] = {\n"
            + format_rows(table, 4, 4)
            + "};\n\n"
            + ORDER_CHECK.format(name="non_decreasing", op="<=")
            + "\n"
            + "// A missing row would leave a zero row at the end and break the order.\n"
            + "static_assert(keys_non_decreasing(unicode_big5hk2008_tab, UNICODE_BIG5HK2008_ROWS));\n"
            + f"static_assert(unicode_big5hk2008_tab[UNICODE_BIG5HK2008_ROWS - 1].key == 0x{LAST_ROW[0]:X});\n")


def reverse_unit(charmap, table):
    return (header(charmap, "Big5 to Unicode: Big5 code -> code point, ascending by Big5 code.")
            + "#include <iterator>\n\n"
            + "#include \"encodings/BIG5-HKSCS2008.h\"\n\n"
            + "extern \"C\" constexpr code_pair big5hk2008_unicode_tab[] = {\n"
            + format_rows(table, 4, 4)
            + "};\n\n"
            + "namespace hkconv {\n"
            + "extern const int big5hk2008_unicode_tab_rows =\n"
            + "    static_cast<int>(std::size(big5hk2008_unicode_tab));\n"
            + "}  // namespace hkconv\n\n"
            + ORDER_CHECK.format(name="ascending", op="<")
            + "\n"
            + f"static_assert(std::size(big5hk2008_unicode_tab) == {ROWS});\n"
            + "static_assert(keys_ascending(big5hk2008_unicode_tab,\n"
            + "                             static_cast<int>(std::size(big5hk2008_unicode_tab))));\n")


DIRECT_CHECKS = """namespace {{
// Checked at compile time, so that a table edited by hand does not build:
// second bytes that are not trail bytes hold nothing, and every entry is
// empty or one well-formed UTF-8 sequence of two to four bytes.
constexpr bool well_formed(uint32_t entry) {{
    const size_t len = utf8_entry_length(entry);
    const unsigned first = entry & 0xFF;
    if (len < 2 || first < (len == 2 ? 0xC2u : len == 3 ? 0xE0u : 0xF0u)) return false;
    if (first >= (len == 2 ? 0xE0u : len == 3 ? 0xF0u : 0xF5u)) return false;
    for (size_t i = 1; i < len; ++i)
        if (((entry >> (8 * i)) & 0xC0) != 0x80) return false;
    return true;
}}

constexpr bool entries_in_shape() {{
    for (size_t i = 0; i < std::size(big5hk2008_utf8_tab); ++i) {{
        const uint32_t entry = big5hk2008_utf8_tab[i];
        const unsigned trail = i % 256;
        const bool is_trail = (trail >= 0x40 && trail <= 0x7E) || (trail >= 0xA1 && trail <= 0xFE);
        if (entry != 0 && (!is_trail || !well_formed(entry))) return false;
    }}
    return true;
}}

constexpr bool composed_entries_are_the_four() {{
    size_t composed = 0;
    for (const uint32_t code : {{{composed}}}) {{
        if (!is_composed_entry(big5hk2008_utf8_tab[code - BIG5_UTF8_FIRST_LEAD * 256])) return false;
        ++composed;
    }}
    for (const uint32_t entry : big5hk2008_utf8_tab) composed -= is_composed_entry(entry);
    return composed == 0;
}}

constexpr size_t entries_held() {{
    size_t n = 0;
    for (const uint32_t entry : big5hk2008_utf8_tab) n += entry != 0;
    return n;
}}
}}  // namespace

static_assert(std::size(big5hk2008_utf8_tab) == BIG5_UTF8_LEADS * 256);
static_assert(BIG5_UTF8_FIRST_LEAD == 0x{first:X} && BIG5_UTF8_LEADS == {leads},
              "the header's shape must match the generated table");
static_assert(entries_in_shape());
static_assert(entries_held() == {rows});
static_assert(composed_entries_are_the_four());
"""


def format_entries(entries):
    lines = []
    for row in range(DIRECT_LEADS):
        lines.append(f"    // lead byte 0x{DIRECT_FIRST_LEAD + row:02X}")
        for i in range(row * 256, row * 256 + 256, 8):
            lines.append("    " + ", ".join(f"0x{v:X}" if v else "0" for v in entries[i:i + 8]) + ",")
    return "\n".join(lines) + "\n"


def utf8_unit(charmap, entries):
    return (header(charmap, "Big5 to UTF-8 by direct lookup: for each lead byte from 0x87 on, 256\n"
                            "// entries indexed by the second byte, each the UTF-8 bytes of the code\n"
                            "// point that big5hk2008_unicode_tab gives the code, as one number with\n"
                            "// the first byte lowest; 0 where the code has no row.")
            + "#include <iterator>\n\n"
            + "#include \"encodings/BIG5-HKSCS2008_utf8_tab.h\"\n\n"
            + "namespace hkconv {\n\n"
            + "extern constexpr uint32_t big5hk2008_utf8_tab[] = {\n"
            + format_entries(entries)
            + "};\n\n"
            + "extern const size_t big5hk2008_utf8_tab_entries = std::size(big5hk2008_utf8_tab);\n\n"
            + DIRECT_CHECKS.format(first=DIRECT_FIRST_LEAD, leads=DIRECT_LEADS, rows=ROWS,
                                   composed=", ".join(f"0x{c:X}" for c in sorted(COMPOSED)))
            + "\n}  // namespace hkconv\n")


def sizes_unit(charmap):
    return (header(charmap, "The sizes of the generated tables that code relies on.")
            + "#pragma once\n\n"
            + "// Rows of unicode_big5hk2008_tab and of the full big5hk2008_unicode_tab.\n"
            + f"inline constexpr int UNICODE_BIG5HK2008_ROWS = {ROWS};\n"
            + "// Distinct code points among them.\n"
            + f"inline constexpr int BIG5HK2008_CODE_POINTS = {CODE_POINTS};\n"
            + "// big5hk2008_utf8_tab: a row of 256 entries for each lead byte from\n"
            + "// the first one that carries a character.\n"
            + f"inline constexpr unsigned BIG5_UTF8_FIRST_LEAD = 0x{DIRECT_FIRST_LEAD:X};\n"
            + f"inline constexpr unsigned BIG5_UTF8_LEADS = {DIRECT_LEADS};\n")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--charmap", default=DEFAULT_CHARMAP)
    parser.add_argument("--out-dir", default=os.path.join(here, "..", "encodings"))
    args = parser.parse_args()

    try:
        pairs = read_charmap(args.charmap)
        verify(pairs)
        unicode_table = unicode_order(pairs)
    except (TableError, OSError) as e:
        print(f"{TOOL}: {args.charmap}: {e}", file=sys.stderr)
        return 1

    reverse_table = sorted(pairs.items())
    os.makedirs(args.out_dir, exist_ok=True)
    outputs = {
        "BIG5-HKSCS2008_unicode_tab.cpp": unicode_unit(args.charmap, unicode_table),
        "BIG5-HKSCS2008_reverse_tab.cpp": reverse_unit(args.charmap, reverse_table),
        "BIG5-HKSCS2008_utf8_tab.cpp": utf8_unit(args.charmap, direct_entries(pairs)),
        "BIG5-HKSCS2008_sizes.h": sizes_unit(args.charmap),
    }
    for name, text in outputs.items():
        with open(os.path.join(args.out_dir, name), "w", encoding="ascii", newline="\n") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
