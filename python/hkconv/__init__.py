"""BIG5-HKSCS:2008 for Python's codecs, converted by the hkconv modules.

Importing the package registers the codec under the names "big5hkscs2008",
"big5-hkscs:2008", "hkscs2008" and their other spellings (hkconv._names), so
that str.encode, bytes.decode, open() and codecs.iterencode take it; an
installed package registers it at start-up already (hkconv_startup.py):

    import hkconv
    data = "香港增補字符集".encode("big5hkscs2008")
    text = data.decode("big5hkscs2008")

Every error handler works with exact positions: an unencodable character is
reported alone, and the invalid part of a broken byte sequence is its first
byte, the next one being read again. The incremental and stream forms give
the same result however the input is cut: a letter and its combining mark
written in two calls still become one code, and a character split between
reads is carried over.
"""

import codecs

from hkconv import _hkconv
from hkconv._names import NAME, is_ours


class Codec(codecs.Codec):
    # Functions of the extension, called without a Python frame between.
    encode = _hkconv.encode
    decode = _hkconv.decode


class _Errors:
    """errors as Python's own codecs keep it: a str, which may be set but
    not deleted."""

    @property
    def errors(self):
        return self._errors

    @errors.setter
    def errors(self, value):
        if not isinstance(value, str):
            raise TypeError("errors must be a string")
        self._errors = value


class IncrementalEncoder(_Errors, codecs.IncrementalEncoder):
    def __init__(self, errors="strict"):
        super().__init__(errors)
        self._encoder = _hkconv.Encoder()

    def encode(self, input, final=False):
        return self._encoder.encode(input, self.errors, final)

    def reset(self):
        self._encoder.reset()

    def getstate(self):
        return self._encoder.getstate()

    def setstate(self, state):
        self._encoder.setstate(state)


class IncrementalDecoder(_Errors, codecs.IncrementalDecoder):
    def __init__(self, errors="strict"):
        super().__init__(errors)
        self._decoder = _hkconv.Decoder()

    def decode(self, input, final=False):
        return self._decoder.decode(input, self.errors, final)

    def reset(self):
        self._decoder.reset()

    def getstate(self):
        return self._decoder.getstate()

    def setstate(self, state):
        self._decoder.setstate(state)


class StreamWriter(_Errors, codecs.StreamWriter):
    def __init__(self, stream, errors="strict"):
        super().__init__(stream, errors)
        self._encoder = _hkconv.Encoder()

    def encode(self, input, errors="strict"):
        return self._encoder.encode(input, errors, False), len(input)

    def reset(self):
        """Writes the letter held for a combining mark that did not come;
        with nothing held it writes nothing, so that a file opened for
        reading can seek."""
        held = self._encoder.encode("", self.errors, True)
        if held:
            self.stream.write(held)


class StreamReader(_Errors, codecs.StreamReader):
    def read(self, size=-1, chars=-1, firstline=False):
        # None reads all, as for Python's own codecs.
        return super().read(-1 if size is None else size, chars, firstline)

    def decode(self, input, errors="strict"):
        # The base class passes the bytes it kept from the last call followed
        # by what the stream gave now: nothing new means the stream ended,
        # and what is left is reported.
        at_end = len(input) == len(self.bytebuffer)
        return _hkconv.decode(input, errors, at_end)


def getregentry():
    return codecs.CodecInfo(
        name=NAME,
        encode=Codec().encode,
        decode=Codec().decode,
        incrementalencoder=IncrementalEncoder,
        incrementaldecoder=IncrementalDecoder,
        streamwriter=StreamWriter,
        streamreader=StreamReader,
    )


_ENTRY = getregentry()


def _search(name):
    return _ENTRY if is_ours(name) else None


codecs.register(_search)
