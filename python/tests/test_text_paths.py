"""The transforms between str and UTF-8 around the modules: every path the
processor runs (the portable reference and the vector ones) gives what
Python's own codec gives where the editions agree, for each storage width
of str, at every length and offset around the vector steps, with
surrogates and invalid bytes among the text."""

import random
import unittest

import hkconv
from hkconv import _hkconv

OURS, PEER = "big5hkscs2008", "big5hkscs"  # Python's own codec, the 2004 edition

# Characters both editions write alike, by the width they need in a str:
# ASCII, Latin-1, the rest of the first plane, and above it.
ASCII = list("az AZ09\n\t~@")
LATIN1 = ["\u00e9", "\u00ca", "\u00ea", "\u00fc"]
PLANE0 = ["香", "港", "增", "補", "\u3000", "\u2460", "\u0101", "\u0436"]
ASTRAL = ["\U00020021", "\U0002008a", "\U000205df"]
SURROGATES = ["\udc80", "\udcff", "\udcc1", "\ud800"]
WIDTHS = {
    "ascii": ASCII,
    "latin1": ASCII + LATIN1,
    "plane0": ASCII + LATIN1 + PLANE0,
    "astral": ASCII + PLANE0 + ASTRAL,
}
# Lengths around the steps of the vector paths (8 and 16 characters, 32
# and 64 bytes), and beyond a stretch of the encoder (8192 characters).
LENGTHS = list(range(0, 70)) + [127, 128, 129, 200, 8191, 8192, 8193, 20000]


def outcome(call):
    """What a conversion gives: its result, or its error with positions."""
    try:
        return ("ok", call())
    except (UnicodeEncodeError, UnicodeDecodeError) as e:
        return (type(e).__name__, e.start, e.end)


def texts(rng, alphabet):
    """A text of each length from the alphabet, mostly in short runs of one
    width, as CJK text with Latin words among it is."""
    for length in LENGTHS:
        out = []
        while len(out) < length:
            run = rng.choice(alphabet)
            out.extend(run for _ in range(rng.randrange(1, 6)))
        yield "".join(out[:length])


class TextPaths(unittest.TestCase):
    def setUp(self):
        self.default = _hkconv._text_path()
        self.addCleanup(_hkconv._use_text_path, self.default)

    def paths(self):
        """Each path, made the one in use in turn."""
        for path in _hkconv._text_paths():
            _hkconv._use_text_path(path)
            yield path

    def test_the_portable_path_is_always_there(self):
        self.assertEqual(_hkconv._text_paths()[0], "portable")
        self.assertIn(self.default, _hkconv._text_paths())
        with self.assertRaises(ValueError):
            _hkconv._use_text_path("no such path")

    def test_the_package_names_the_path_in_use(self):
        # Unforced, the best path this processor runs: the last one listed.
        self.assertEqual(_hkconv.vector_path(), _hkconv._text_paths()[-1])
        for path in self.paths():
            self.assertEqual(_hkconv.vector_path(), path)

    def test_each_width_both_ways(self):
        for width, alphabet in WIDTHS.items():
            for path in self.paths():
                with self.subTest(path=path):
                    for text in texts(random.Random(width), alphabet):
                        data = text.encode(PEER)
                        self.assertEqual(text.encode(OURS), data, (width, len(text)))
                        decoded = data.decode(OURS)
                        # Equal strs are stored alike: the width is the narrowest.
                        self.assertEqual(decoded, text, (width, len(text)))

    def test_surrogates_stop_a_stretch_where_they_are(self):
        # One surrogate at each position of a text, for each handler: the
        # stretch before it is converted, the error is at its position.
        rng = random.Random(7)
        base = "".join(rng.choice(WIDTHS["astral"]) for _ in range(40))
        for path in self.paths():
            with self.subTest(path=path):
                for at in range(len(base) + 1):
                    for errors in ("strict", "surrogateescape", "backslashreplace"):
                        text = base[:at] + SURROGATES[at % len(SURROGATES)] + base[at:]
                        self.assertEqual(outcome(lambda: text.encode(OURS, errors)),
                                         outcome(lambda: text.encode(PEER, errors)), (at, errors))

    def test_surrogates_in_long_text(self):
        # Around the ends of the encoder's stretches.
        for path in self.paths():
            with self.subTest(path=path):
                for at in (0, 8191, 8192, 8193, 16383, 16384, 19999):
                    text = list("香a" * 10000)
                    text[at] = "\udc80"  # 0x80 begins no character
                    text = "".join(text)
                    data = text.encode(OURS, "surrogateescape")
                    self.assertEqual(data, text.encode(PEER, "surrogateescape"), at)
                    self.assertEqual(data.decode(OURS, "surrogateescape"), text, at)

    def test_decoding_with_errors_among_the_characters(self):
        # Invalid bytes become replacements of every width among the module's
        # UTF-8: U+FFFD, lone surrogates, escapes.
        rng = random.Random(11)
        for width, alphabet in WIDTHS.items():
            cases = []
            for text in texts(rng, alphabet):
                data = bytearray(text.encode(PEER))
                for _ in range(rng.randrange(3)):
                    data.insert(rng.randrange(len(data) + 1), rng.choice([0x80, 0xFF, 0xA4]))
                cases.append(bytes(data))
            for path in self.paths():
                with self.subTest(path=path):
                    for data in cases:
                        for errors in ("strict", "replace", "surrogateescape", "backslashreplace"):
                            self.assertEqual(outcome(lambda: data.decode(OURS, errors)),
                                             outcome(lambda: data.decode(PEER, errors)),
                                             (width, data, errors))


if __name__ == "__main__":
    unittest.main()
