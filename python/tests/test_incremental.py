"""The incremental and stream forms: the output does not depend on how the
input is cut, a cut-off character is carried over, and final reports what is
left."""

import codecs
import io
import unittest

import hkconv
from helpers import every_cut

CODEC = "big5hkscs2008"

TEXTS = ["Ê\u0304", "aÊ\u030cbê\u0304ê", "香港Ê", "ÊÊ\u0304Ê", "𧘇Ê€\u0304", "Ê\ud800\u0304x",
         "€a\U0001F600"]
BYTES = [b"\xa4\x40\x88\x62", b"a\xa4", b"\xa4\x40\x81\x40\xc8\xa4\xff", b"\x88\xa5\x88",
         b"\x80\xa4\xa4\x40"]


def encode_in_pieces(pieces, errors):
    encoder = codecs.getincrementalencoder(CODEC)(errors)
    return b"".join(encoder.encode(p) for p in pieces) + encoder.encode("", final=True)


def decode_in_pieces(pieces, errors):
    decoder = codecs.getincrementaldecoder(CODEC)(errors)
    return "".join(decoder.decode(p) for p in pieces) + decoder.decode(b"", final=True)


class CutAnywhere(unittest.TestCase):
    def test_encoding(self):
        for text in TEXTS:
            for errors in ("replace", "ignore", "backslashreplace", "xmlcharrefreplace"):
                whole = text.encode(CODEC, errors)
                for pieces in every_cut(text):
                    with self.subTest(pieces=ascii(pieces), errors=errors):
                        self.assertEqual(encode_in_pieces(pieces, errors), whole)

    def test_decoding(self):
        for data in BYTES:
            for errors in ("replace", "ignore", "backslashreplace", "surrogateescape"):
                whole = data.decode(CODEC, errors)
                for pieces in every_cut(data):
                    with self.subTest(pieces=pieces, errors=errors):
                        self.assertEqual(decode_in_pieces(pieces, errors), whole)

    def test_strict_errors_at_the_same_character(self):
        # The exception reports the piece it happened in: the character is the same.
        text = "香港€"
        for pieces in every_cut(text):
            encoder = codecs.getincrementalencoder(CODEC)()
            with self.subTest(pieces=pieces), self.assertRaises(UnicodeEncodeError) as raised:
                for p in pieces:
                    encoder.encode(p)
            e = raised.exception
            self.assertEqual(e.object[e.start:e.end], "€")


class HeldAndCarried(unittest.TestCase):
    def test_a_letter_waits_for_its_mark(self):
        encoder = codecs.getincrementalencoder(CODEC)()
        self.assertEqual(encoder.encode("aÊ"), b"a")
        self.assertEqual(encoder.encode("\u0304"), b"\x88\x62")
        self.assertEqual(encoder.encode("Ê"), b"")
        self.assertEqual(encoder.encode("", final=True), b"\x88\x66")
        encoder.encode("Ê")
        encoder.reset()
        self.assertEqual(encoder.encode("b", final=True), b"b")
        encoder.encode("Ê")
        encoder.setstate(0)
        self.assertEqual(encoder.encode("c", final=True), b"c")

    def test_after_an_error_the_encoder_starts_afresh(self):
        encoder = codecs.getincrementalencoder(CODEC)()
        with self.assertRaises(UnicodeEncodeError):
            encoder.encode("€Ê")
        # Nothing of the call that failed is carried into the next one.
        self.assertEqual(encoder.encode("a", final=True), b"a")

    def test_a_split_character_is_carried(self):
        decoder = codecs.getincrementaldecoder(CODEC)()
        self.assertEqual(decoder.decode(b"a\xa4"), "a")
        self.assertEqual(decoder.getstate(), (b"\xa4", 0))
        self.assertEqual(decoder.decode(b"\x40"), "\u4e00")
        self.assertEqual(decoder.getstate(), (b"", 0))
        decoder.setstate((b"\xa4", 0))
        self.assertEqual(decoder.decode(b"\x40", final=True), "\u4e00")

    def test_final_reports_what_is_left(self):
        decoder = codecs.getincrementaldecoder(CODEC)()
        self.assertEqual(decoder.decode(b"ab\xa4"), "ab")
        with self.assertRaises(UnicodeDecodeError) as raised:
            decoder.decode(b"", final=True)
        e = raised.exception
        self.assertEqual((e.object, e.start, e.end, e.reason),
                         (b"\xa4", 0, 1, "incomplete multibyte sequence"))
        decoder = codecs.getincrementaldecoder(CODEC)("replace")
        self.assertEqual(decoder.decode(b"c\xa4") + decoder.decode(b"", final=True), "c\ufffd")
        # The stateless decode leaves a cut-off character unconsumed only when
        # not final.
        self.assertEqual(hkconv._hkconv.decode(b"c\xa4", "strict", False), ("c", 1))
        with self.assertRaises(UnicodeDecodeError):
            b"c\xa4".decode(CODEC)


class Streams(unittest.TestCase):
    def test_writer_joins_across_writes(self):
        stream = io.BytesIO()
        writer = codecs.getwriter(CODEC)(stream)
        writer.write("aÊ")
        writer.write("\u0304Ê")
        writer.reset()
        self.assertEqual(stream.getvalue(), b"a\x88\x62\x88\x66")

    def test_reader_in_any_read_size(self):
        data = "香港\nÊ\u0304 line two\n𧘇\n".encode(CODEC)
        text = data.decode(CODEC)
        for size in range(1, 8):
            reader = codecs.getreader(CODEC)(io.BytesIO(data))
            got = []
            while piece := reader.read(size):
                got.append(piece)
            with self.subTest(size=size):
                self.assertEqual("".join(got), text)
        reader = codecs.getreader(CODEC)(io.BytesIO(data))
        self.assertEqual(reader.readlines(), text.splitlines(keepends=True))

    def test_reader_reports_a_cut_off_end(self):
        reader = codecs.getreader(CODEC)(io.BytesIO(b"a\xa4"))
        with self.assertRaises(UnicodeDecodeError) as raised:
            reader.read()
        self.assertEqual((raised.exception.start, raised.exception.end), (0, 1))
        reader = codecs.getreader(CODEC)(io.BytesIO(b"a\xa4"), "replace")
        self.assertEqual(reader.read(), "a\ufffd")

    def test_text_file_tell_and_seek(self):
        data = "一\n二Ê\u0304\n三\n".encode(CODEC)
        f = io.TextIOWrapper(io.BytesIO(data), encoding=CODEC)
        self.assertEqual(f.readline(), "一\n")
        where = f.tell()
        rest = f.read()
        f.seek(where)
        self.assertEqual(f.read(), rest)
        self.assertEqual(rest, "二Ê\u0304\n三\n")


if __name__ == "__main__":
    unittest.main()
