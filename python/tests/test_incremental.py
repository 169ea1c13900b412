"""The incremental and stream forms: the output does not depend on how the
input is cut, a cut-off character is carried over, and final reports what is
left."""

import codecs
import io
import os
import sys
import tempfile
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


class AfterAnError(unittest.TestCase):
    """A call that raises leaves the encoder as it was before the call, as
    Python's own codecs do: a letter held from an earlier call is still
    held, and the exception reports it with the text of the call."""

    def test_a_held_letter_outlives_a_caught_error(self):
        encoder = codecs.getincrementalencoder(CODEC)()
        self.assertEqual(encoder.encode("\xca"), b"")
        with self.assertRaises(UnicodeEncodeError) as raised:
            encoder.encode("a\u20ac")
        e = raised.exception
        self.assertEqual((e.object, e.start, e.end, e.reason),
                         ("\xcaa\u20ac", 2, 3, "illegal multibyte sequence"))
        self.assertEqual(encoder.encode("\u0304", True), b"\x88\x62")

    def test_the_failed_call_leaves_nothing_held(self):
        # The Ê of the failed call itself is not held; the earlier one is.
        encoder = codecs.getincrementalencoder(CODEC)()
        encoder.encode("\xea")
        self.assertRaises(UnicodeEncodeError, encoder.encode, "\u20ac\xca")
        self.assertEqual(encoder.encode("\u030c", True), b"\x88\xa5")

    def test_a_handler_sees_the_held_letter(self):
        seen = []

        def handler(exc):
            seen.append((exc.object, exc.start, exc.end))
            return ("?", exc.end)

        codecs.register_error("hkconv-test-seen", handler)
        encoder = codecs.getincrementalencoder(CODEC)("hkconv-test-seen")
        self.assertEqual(encoder.encode("\xca"), b"")
        self.assertEqual(encoder.encode("\u20ac", True), b"\x88\x66?")
        self.assertEqual(seen, [("\xca\u20ac", 1, 2)])

    def test_a_stream_writer_keeps_its_letter(self):
        stream = io.BytesIO()
        writer = codecs.getwriter(CODEC)(stream)
        writer.write("\xca")
        self.assertRaises(UnicodeEncodeError, writer.write, "\u20ac")
        writer.write("x")
        self.assertEqual(stream.getvalue(), b"\x88\x66x")


class State(unittest.TestCase):
    def test_encoder_state_carries_a_held_letter(self):
        encoder = codecs.getincrementalencoder(CODEC)()
        self.assertEqual(encoder.getstate(), 0)
        encoder.encode("a\xea")
        state = encoder.getstate()
        self.assertEqual(state, int.from_bytes(b"\x02" + "\xea".encode("utf-8"), "little"))
        other = codecs.getincrementalencoder(CODEC)()
        other.setstate(state)
        self.assertEqual(other.encode("\u0304"), b"\x88\xa3")
        self.assertEqual(other.getstate(), 0)
        # 0 is the initial state: nothing held.
        other.setstate(state)
        other.setstate(0)
        self.assertEqual(other.encode("", True), b"")

    def test_encoder_state_of_any_text(self):
        # A state names characters to be encoded before the next input,
        # whichever they are.
        encoder = codecs.getincrementalencoder(CODEC)()
        encoder.setstate(int.from_bytes(b"\x05ab" + "\u4e00".encode("utf-8"), "little"))
        self.assertEqual(encoder.encode("c", True), b"ab\xa4\x40c")

    def test_encoder_refuses_a_state_it_cannot_hold(self):
        encoder = codecs.getincrementalencoder(CODEC)()
        encoder.encode("\xca")
        for state, error in [("0", TypeError), (None, TypeError), (-1, OverflowError),
                             (int.from_bytes(b"\x09" + b"a" * 9, "little"), UnicodeError),
                             (int.from_bytes(b"\x01\xff", "little"), UnicodeDecodeError)]:
            with self.subTest(state=state):
                self.assertRaises(error, encoder.setstate, state)
        # A refused state changes nothing.
        self.assertEqual(encoder.encode("\u0304", True), b"\x88\x62")

    def test_decoder_state_keeps_bytes_and_flags(self):
        decoder = codecs.getincrementaldecoder(CODEC)()
        for state in [(b"", 0), (b"\xa4", 7), (b"ab", 2**64 - 1)]:
            with self.subTest(state=state):
                decoder.setstate(state)
                self.assertEqual(decoder.getstate(), state)
        decoder.setstate((b"\xa4", 5))
        self.assertEqual(decoder.decode(b"\x40"), "\u4e00")
        self.assertEqual(decoder.getstate(), (b"", 5))
        decoder.reset()
        self.assertEqual(decoder.getstate(), (b"", 0))

    def test_decoder_refuses_a_state_it_cannot_hold(self):
        decoder = codecs.getincrementaldecoder(CODEC)()
        decoder.setstate((b"\xa4", 3))
        # More bytes than a character has, and states of the wrong shape.
        for state, error in [(123, TypeError), ([b"", 0], TypeError), ((b"",), TypeError),
                             (("ab", 0), TypeError), ((b"", "0"), TypeError),
                             ((b"", -1), OverflowError), ((b"", 2**64), OverflowError),
                             ((b"abc", 0), UnicodeError)]:
            with self.subTest(state=state):
                self.assertRaises(error, decoder.setstate, state)
        self.assertEqual(decoder.getstate(), (b"\xa4", 3))


class AsPythonsCodecs(unittest.TestCase):
    def test_a_handler_position_too_far_for_an_index(self):
        for position in (sys.maxsize + 1, -sys.maxsize - 10, 2**100):
            codecs.register_error("hkconv-test-far", lambda exc, p=position: ("x", p))
            for call in (lambda: "a\u20ac".encode(CODEC, "hkconv-test-far"),
                         lambda: b"a\x80".decode(CODEC, "hkconv-test-far"),
                         lambda: codecs.getincrementalencoder(CODEC)("hkconv-test-far").encode("\u20ac"),
                         lambda: codecs.getincrementaldecoder(CODEC)("hkconv-test-far").decode(b"\x80")):
                with self.subTest(position=position), self.assertRaises(IndexError):
                    call()

    def test_errors_cannot_be_deleted(self):
        stream = io.BytesIO()
        for coder in (codecs.getincrementalencoder(CODEC)(), codecs.getincrementaldecoder(CODEC)(),
                      codecs.getwriter(CODEC)(stream), codecs.getreader(CODEC)(stream)):
            with self.subTest(coder=type(coder).__name__):
                with self.assertRaises(AttributeError):
                    del coder.errors
                with self.assertRaises(TypeError):
                    coder.errors = 3
                coder.errors = "ignore"
                self.assertEqual(coder.errors, "ignore")

    def test_read_none_reads_all(self):
        data = "香港\nÊ\u0304".encode(CODEC)
        self.assertEqual(codecs.getreader(CODEC)(io.BytesIO(data)).read(None), data.decode(CODEC))

    def test_a_file_opened_for_reading_seeks(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "text")
            with open(path, "wb") as f:
                f.write("一二\n三".encode(CODEC))
            with codecs.open(path, encoding=CODEC) as f:
                first = f.read()
                f.seek(0)
                self.assertEqual(f.read(), first)
            self.assertEqual(first, "一二\n三")

    def test_a_writer_with_nothing_held_writes_nothing_on_reset(self):
        class Unwritable(io.BytesIO):
            def write(self, data):
                raise io.UnsupportedOperation("write")

        codecs.getwriter(CODEC)(Unwritable()).reset()
        stream = io.BytesIO()
        writer = codecs.getwriter(CODEC)(stream)
        writer.write("\xca")
        writer.reset()
        writer.reset()
        self.assertEqual(stream.getvalue(), b"\x88\x66")

    def test_error_reasons_and_objects(self):
        def encode_error(call):
            with self.assertRaises(UnicodeEncodeError) as raised:
                call()
            e = raised.exception
            return (e.object, e.start, e.end, e.reason)

        def incremental(*pieces):
            encoder = codecs.getincrementalencoder(CODEC)()
            return lambda: [encoder.encode(p) for p in pieces]

        # Python's reason for a character without a form; a lone surrogate
        # keeps the reason Python's UTF-8 codec gives it, which says more.
        cases = [
            (lambda: "ab\u20ac".encode(CODEC), ("ab\u20ac", 2, 3, "illegal multibyte sequence")),
            (lambda: "a\udc80".encode(CODEC), ("a\udc80", 1, 2, "surrogates not allowed")),
            (incremental("x\xea", "\u20ac"), ("\xea\u20ac", 1, 2, "illegal multibyte sequence")),
            (incremental("\xca", "\udc80"), ("\xca\udc80", 1, 2, "surrogates not allowed")),
            (incremental("\xca", "\xca\u0304\u0304"),
             ("\xca\xca\u0304\u0304", 3, 4, "illegal multibyte sequence")),
        ]
        for call, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(encode_error(call), expected)


if __name__ == "__main__":
    unittest.main()
