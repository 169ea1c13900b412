"""What the Python tests share: the charmap that the module's tables are made
from, read here on its own, and ways to cut an input into chunks."""

import gzip
import re

CHARMAP = "/usr/share/i18n/charmaps/BIG5-HKSCS.gz"

# The 68 codes that HKSCS-2008 added to the 2004 edition.
NEW_IN_2008 = [0x8700 | t for t in list(range(0x7A, 0x7F)) + list(range(0xA1, 0xE0))]


def charmap_characters():
    """Big5 code -> its text, for the charmap's one-character lines."""
    table = {}
    line = re.compile(r"^<U([0-9A-F]+)>\s+/x([0-9a-f]{2})/x([0-9a-f]{2})\s")
    with gzip.open(CHARMAP, "rt", encoding="ascii") as f:
        for text in f:
            m = line.match(text)
            if m:
                table[int(m.group(2) + m.group(3), 16)] = chr(int(m.group(1), 16))
    return table


def cut(sequence, cuts):
    """The pieces of sequence between the sorted positions cuts."""
    bounds = [0, *cuts, len(sequence)]
    return [sequence[a:b] for a, b in zip(bounds, bounds[1:])]


def every_cut(sequence):
    """Each way of cutting sequence once, then one piece an element."""
    for k in range(len(sequence) + 1):
        yield cut(sequence, [k])
    yield cut(sequence, list(range(1, len(sequence))))
