"""The codec against Python's own big5hkscs, the 2004 edition, over every
byte pair and every code point: they agree except where listed here, and each
listed difference says why."""

import unittest

import hkconv
from helpers import NEW_IN_2008, charmap_characters

PEER = "big5hkscs"
CODEC = "big5hkscs2008"

# Standard Big5 codes that carry no Unicode character in HKSCS-2008's
# table: they read as U+FFFD here, where the 2004 codec gives each a
# character, which it also writes as that code.
NO_CHARACTER = {0xA15A: "\u2574", 0xA1C3: "\uFFE3", 0xA1C5: "\u02CD", 0xA1FE: "\uFF0F",
                0xA240: "\uFF3C", 0xA2CC: "\u5341", 0xA2CE: "\u5345"}
# Of those characters, the ones no other code takes: the 2004 codec writes
# them, here they have no form.
WRITTEN_ONLY_BY_2004 = {"\u2574": 0xA15A, "\uFFE3": 0xA1C3, "\u02CD": 0xA1C5}
# Box-drawing characters with two codes: here the standard Big5 code, which
# our tables keep as an ordinary row; in the 2004 codec the code of the
# extension area, the one the charmap marks as reversible.
BOX_DRAWING = {"\u255E": (0xA2A5, 0xF9E9), "\u256A": (0xA2A6, 0xF9EA), "\u2561": (0xA2A7, 0xF9EB),
               "\u2570": (0xA2A2, 0xF9FC), "\u256F": (0xA2A3, 0xF9FD)}
# Code points that our tables use as stand-ins: the private-use points for
# the four composed characters, and U+FFFD for the first of the codes
# without a character.
STAND_INS = {"\uF325": 0x8862, "\uF327": 0x8864, "\uF344": 0x88A3, "\uF346": 0x88A5,
             "\uFFFD": 0xA15A}


def decoded(data, codec):
    try:
        return data.decode(codec)
    except UnicodeDecodeError as e:
        return (e.start, e.end, e.reason)


class EveryCode(unittest.TestCase):
    def test_every_byte_pair(self):
        charmap = charmap_characters()
        expected = {code: (decoded(code.to_bytes(2, "big"), PEER), charmap[code])
                    for code in NEW_IN_2008}
        expected.update({code: (text, "\uFFFD") for code, text in NO_CHARACTER.items()})
        differences = {}
        for code in range(0x8000, 0x10000):
            data = code.to_bytes(2, "big")
            ours, theirs = decoded(data, CODEC), decoded(data, PEER)
            if ours != theirs:
                differences[code] = (theirs, ours)
        self.assertEqual(differences, expected)
        # The 2004 codec refuses each added code with its first byte alone.
        self.assertTrue(all(expected[c][0] == (0, 1, "illegal multibyte sequence")
                            for c in NEW_IN_2008))

    def test_every_single_byte(self):
        # A byte that can never begin a character, at the end of the input:
        # illegal here, where the 2004 codec calls it incomplete; the
        # positions agree.
        expected = {0x80: ((0, 1, "incomplete multibyte sequence"),
                           (0, 1, "illegal multibyte sequence")),
                    0xFF: ((0, 1, "incomplete multibyte sequence"),
                           (0, 1, "illegal multibyte sequence"))}
        differences = {}
        for b in range(256):
            ours, theirs = decoded(bytes([b]), CODEC), decoded(bytes([b]), PEER)
            if ours != theirs:
                differences[b] = (theirs, ours)
        self.assertEqual(differences, expected)

    def test_every_code_point(self):
        charmap = charmap_characters()
        expected = {charmap[code]: (b"", code.to_bytes(2, "big")) for code in NEW_IN_2008}
        expected.update({c: (code.to_bytes(2, "big"), b"") for c, code in WRITTEN_ONLY_BY_2004.items()})
        expected.update({c: (theirs.to_bytes(2, "big"), ours.to_bytes(2, "big"))
                         for c, (ours, theirs) in BOX_DRAWING.items()})
        expected.update({c: (b"", code.to_bytes(2, "big")) for c, code in STAND_INS.items()})
        differences = {}
        for cp in range(0x110000):
            if 0xD800 <= cp <= 0xDFFF:
                continue
            c = chr(cp)
            # "ignore": a character without a form comes out as nothing.
            ours, theirs = c.encode(CODEC, "ignore"), c.encode(PEER, "ignore")
            if ours != theirs:
                differences[c] = (theirs, ours)
        self.assertEqual(differences, expected)


if __name__ == "__main__":
    unittest.main()
