#!/usr/bin/env python3
"""The table generator accepts the charmap as it is and refuses it changed.

Each case edits the real charmap in one place and expects the generator's
checks to stop it. Python 3 standard library only.
"""

import gzip
import importlib.util
import os
import re
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
found = importlib.util.spec_from_file_location("gen", os.path.join(HERE, "gen_big5hk_tables.py"))
gen = importlib.util.module_from_spec(found)
found.loader.exec_module(gen)


def charmap_text():
    with gzip.open(gen.DEFAULT_CHARMAP, "rt", encoding="ascii") as f:
        return f.read()


def line_of(text, big5):
    """The charmap line of a Big5 code such as "/xa4/x40"."""
    m = re.search(r"^.*" + re.escape(big5) + r"\b.*$", text, re.M)
    assert m, big5
    return m.group(0)


class Generator(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = charmap_text()

    def build(self, text):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "BIG5-HKSCS.gz")
            with gzip.open(path, "wt", encoding="ascii") as f:
                f.write(text)
            pairs = gen.read_charmap(path)
            gen.verify(pairs)
            return gen.unicode_order(pairs)

    def refuses(self, text):
        self.assertNotEqual(text, self.text, "the edit changed nothing")
        with self.assertRaises(gen.TableError):
            self.build(text)

    def test_accepts_the_charmap(self):
        self.assertEqual(len(self.build(self.text)), gen.ROWS)

    def test_refuses_a_missing_row(self):
        self.refuses(self.text.replace(line_of(self.text, "/x87/x40") + "\n", ""))

    def test_refuses_a_row_for_a_code_listed_without_one(self):
        self.refuses(self.text.replace(line_of(self.text, "/x87/x65"),
                                       line_of(self.text, "/x87/x65") + "\n<U5000> /x87/x66 <CJK>"))

    def test_refuses_a_changed_telling_row(self):
        self.refuses(self.text.replace("<U3000>     /xa1/x40", "<U3001>     /xa1/x40"))

    def test_refuses_a_character_at_a_code_that_has_none(self):
        self.refuses(self.text.replace(line_of(self.text, "/xa1/x59"),
                                       line_of(self.text, "/xa1/x59") + "\n<U2E3A> /xa1/x5a DASH"))

    def test_refuses_a_box_drawing_duplicate_made_reversible(self):
        self.refuses(self.text.replace("%IRREVERSIBLE%<U2550>", "<U2550>"))

    def test_refuses_a_missing_composed_character(self):
        self.refuses(self.text.replace("%<U00CA><U0304>     /x88/x62\n", ""))

    def test_refuses_a_third_code_for_a_code_point(self):
        self.refuses(self.text.replace("<U4E00>     /xa4/x40", "<U2550>     /xa4/x40"))


if __name__ == "__main__":
    unittest.main()
