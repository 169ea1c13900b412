"""The names of the codec, in one place for the package and for the start-up
hook (hkconv_startup.py), which reads this file without importing the
package. It needs nothing but the standard library."""

import encodings

NAME = "big5hkscs2008"

# The spellings in use for the 2008 edition. The codecs registry accepts any
# case, and a search function compares names as encodings.normalize_encoding
# leaves them, so "big5-hkscs:2008" and "BIG5_HKSCS_2008" are one name.
# Python's own "big5hkscs" (the 2004 edition) is not among them.
SPELLINGS = ("big5hkscs2008", "big5-hkscs2008", "big5hkscs-2008", "big5-hkscs-2008",
             "big5-hkscs:2008", "big5_hkscs_2008", "hkscs2008", "hkscs-2008", "hkscs_2008")


def _key(name):
    return encodings.normalize_encoding(name).lower()


_KEYS = frozenset(map(_key, SPELLINGS))


def is_ours(name):
    """Whether the codecs registry's name is one of this codec's."""
    return _key(name) in _KEYS
