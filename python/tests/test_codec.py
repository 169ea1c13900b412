"""The codec as Python code meets it: names, the 2008 characters, the composed
pairs, and every error handler with its positions."""

import codecs
import io
import os
import tempfile
import threading
import time
import unittest

import hkconv
from helpers import NEW_IN_2008, charmap_characters

PEER = "big5hkscs"  # Python's own codec, the 2004 edition


class Names(unittest.TestCase):
    def test_every_name_finds_the_codec(self):
        for name in ("big5hkscs2008", "big5-hkscs:2008", "hkscs2008", "BIG5-HKSCS:2008",
                     "Big5HKSCS2008", "big5_hkscs_2008", "BIG5 HKSCS 2008"):
            with self.subTest(name=name):
                self.assertEqual(codecs.lookup(name).name, "big5hkscs2008")

    def test_other_names_are_left_to_others(self):
        self.assertEqual(codecs.lookup("big5hkscs").name, "big5hkscs")
        with self.assertRaises(LookupError):
            codecs.lookup("hkscs2004")

    def test_files_and_iterencode(self):
        text = "香港 Ê\u0304\n第二行 𧘇\n"
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "t.txt")
            with open(path, "w", encoding="big5-hkscs:2008") as f:
                f.write(text)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), text.encode(PEER))
            with open(path, encoding="hkscs2008") as f:
                self.assertEqual(f.read(), text)
        self.assertEqual(b"".join(codecs.iterencode(text, "big5hkscs2008")), text.encode(PEER))
        self.assertEqual("".join(codecs.iterdecode([bytes([b]) for b in text.encode(PEER)],
                                                   "big5hkscs2008")), text)


class Characters(unittest.TestCase):
    def test_the_68_characters_of_2008(self):
        charmap = charmap_characters()
        for code in NEW_IN_2008:
            data = code.to_bytes(2, "big")
            with self.subTest(code=f"{code:04X}"):
                self.assertEqual(data.decode("big5hkscs2008"), charmap[code])
                self.assertEqual(charmap[code].encode("big5hkscs2008"), data)
                with self.assertRaises(UnicodeDecodeError):
                    data.decode(PEER)

    def test_composed_pairs_both_ways(self):
        cases = [("\u00ca\u0304", b"\x88\x62"), ("\u00ca\u030c", b"\x88\x64"),
                 ("\u00ea\u0304", b"\x88\xa3"), ("\u00ea\u030c", b"\x88\xa5")]
        for text, data in cases:
            with self.subTest(text=ascii(text)):
                self.assertEqual(text.encode("big5hkscs2008"), data)
                self.assertEqual(data.decode("big5hkscs2008"), text)
                # The letter alone, and the letter before another mark.
                self.assertEqual(text[0].encode("big5hkscs2008"), text[0].encode(PEER))
                self.assertEqual((text[0] + "x").encode("big5hkscs2008"),
                                 (text[0] + "x").encode(PEER))

    def test_input_kinds(self):
        # One, two and four bytes a character inside str, ASCII alone, and
        # bytes-like input when decoding.
        for text in ("plain ascii", "caf\u00e9 \u00ca", "香港", "𧘇𠀋 and 香"):
            with self.subTest(text=ascii(text)):
                data = text.encode("big5hkscs2008", "replace")
                self.assertEqual(data, text.encode(PEER, "replace"))
                for given in (data, bytearray(data), memoryview(data)):
                    self.assertEqual(codecs.decode(given, "big5hkscs2008", "replace"),
                                     data.decode(PEER, "replace"))

    def test_empty(self):
        self.assertEqual("".encode("big5hkscs2008"), b"")
        self.assertEqual(b"".decode("big5hkscs2008"), "")
        self.assertEqual(codecs.lookup("big5hkscs2008").encode(""), (b"", 0))


# Texts and byte strings on which the two editions agree, with errors of
# every kind among them: Python's own codec is the expected result.
ENCODE_TEXTS = ["a€b", "€", "香€港€", "Ê€", "€Ê", "a€Ê\u0304", "Ê\u0301", "a\u0304", "x\U0001F600y\u20ac",
                "\ud800", "a\udc81b", "a\udc41", "Ê\ud800\u0304"]
DECODE_BYTES = [b"\x81\x40", b"a\x81\x30b", b"\xa4\x40\xff\x41", b"\x80A", b"a\xa4",
                b"\xa4\x7fZ", b"\xa4\x00", b"\x87\x40\xa3\xe1\xa4", b"\xfe"]
HANDLERS = ["strict", "replace", "ignore", "backslashreplace", "xmlcharrefreplace",
            "surrogateescape", "namereplace"]


def outcome(call):
    """What a conversion gives: its result, or its error with positions."""
    try:
        return ("ok", call())
    except (UnicodeEncodeError, UnicodeDecodeError) as e:
        return (type(e).__name__, e.object, e.start, e.end)


class HandlersAsPythonsOwn(unittest.TestCase):
    def test_encoding(self):
        for text in ENCODE_TEXTS:
            for errors in HANDLERS:
                with self.subTest(text=ascii(text), errors=errors):
                    self.assertEqual(outcome(lambda: text.encode("big5hkscs2008", errors)),
                                     outcome(lambda: text.encode(PEER, errors)))

    def test_decoding(self):
        for data in DECODE_BYTES:
            for errors in HANDLERS:
                if errors in ("xmlcharrefreplace", "namereplace"):
                    continue  # encoding handlers only
                with self.subTest(data=data, errors=errors):
                    self.assertEqual(outcome(lambda: data.decode("big5hkscs2008", errors)),
                                     outcome(lambda: data.decode(PEER, errors)))


class SurrogateEscape(unittest.TestCase):
    def test_invalid_bytes_come_back(self):
        # Each invalid byte is kept as one lone surrogate, and written back.
        for data in (b"a\x80b", b"\x81\x40", b"\xa4\x40\xff\xa4\x7f", b"\x87\xfe\x88\x62\xa4"):
            with self.subTest(data=data):
                text = data.decode("big5hkscs2008", "surrogateescape")
                self.assertEqual(text.encode("big5hkscs2008", "surrogateescape"), data)


class RegisteredHandlers(unittest.TestCase):
    def register(self, name, answer):
        """Registers a handler that records what it is called with."""
        calls = []

        def handler(exc):
            calls.append((type(exc).__name__, exc.encoding, exc.object, exc.start, exc.end))
            return answer(exc)

        codecs.register_error(name, handler)
        return calls

    def test_called_with_object_and_positions(self):
        calls = self.register("hkconv-test-record", lambda e: ("<%d>" % e.start, e.end))
        text = "香€\U0001F600\ud800Ê\u0304"
        self.assertEqual(text.encode("big5hkscs2008", "hkconv-test-record"),
                         "香".encode(PEER) + b"<1><2><3>\x88\x62")
        self.assertEqual([c[3:] for c in calls], [(1, 2), (2, 3), (3, 4)])
        self.assertTrue(all(c[:3] == ("UnicodeEncodeError", "big5hkscs2008", text) for c in calls))

        calls.clear()
        data = b"\xa4\x40\x81\x40\xff\xa4"
        self.assertEqual(data.decode("big5hkscs2008", "hkconv-test-record"),
                         "\u4e00<2>@<4><5>")
        self.assertEqual(calls, [("UnicodeDecodeError", "big5hkscs2008", data, 2, 3),
                                 ("UnicodeDecodeError", "big5hkscs2008", data, 4, 5),
                                 ("UnicodeDecodeError", "big5hkscs2008", data, 5, 6)])

    def test_where_the_handler_goes_on(self):
        cases = [
            # (text, the handler's answer, expected)
            ("a€bc", lambda e: ("", e.end + 1), b"ac"),         # skips a character
            ("a€bc", lambda e: (b"\xa4\x40", -1), b"a\xa4\x40c"),  # from the end; bytes
            ("a€b€", lambda e: ("", len(e.object)), b"a"),      # to the end
            # A replacement is encoded on its own: it joins no mark after it.
            ("Ê€\u0304", lambda e: ("Ê", e.end), b"\x88\x66" * 3),
        ]
        for i, (text, answer, expected) in enumerate(cases):
            name = f"hkconv-test-goes-on-{i}"
            self.register(name, answer)
            with self.subTest(text=ascii(text)):
                self.assertEqual(text.encode("big5hkscs2008", name), expected)

    def test_a_handler_that_answers_wrongly(self):
        cases = [
            (lambda e: "?", TypeError),
            (lambda e: ("?", "1"), TypeError),
            (lambda e: ("?", 99), IndexError),
            (lambda e: ("€", e.end), UnicodeEncodeError),  # a replacement without a form
            (lambda e: (1 / 0, 0), ZeroDivisionError),
        ]
        for i, (answer, error) in enumerate(cases):
            name = f"hkconv-test-wrong-{i}"
            self.register(name, answer)
            with self.subTest(error=error.__name__):
                with self.assertRaises(error) as raised:
                    "a€b".encode("big5hkscs2008", name)
                if error is UnicodeEncodeError:
                    self.assertEqual((raised.exception.start, raised.exception.end), (1, 2))
        self.register("hkconv-test-wrong-decode", lambda e: (b"?", e.end))
        with self.assertRaises(TypeError):
            b"\x80".decode("big5hkscs2008", "hkconv-test-wrong-decode")

    def test_a_handler_that_converts_again(self):
        # A handler may use the codec itself while the codec waits for it.
        self.register("hkconv-test-nested",
                      lambda e: ("[" + "\u4e00".encode("big5hkscs2008").hex() + "]", e.end))
        self.assertEqual("a€b".encode("big5hkscs2008", "hkconv-test-nested"), b"a[a440]b")
        self.register("hkconv-test-nested-decode",
                      lambda e: (b"\xa4\x40".decode("big5hkscs2008"), e.end))
        self.assertEqual(b"a\x80b".decode("big5hkscs2008", "hkconv-test-nested-decode"), "a\u4e00b")

    def test_unknown_handler(self):
        with self.assertRaises(LookupError):
            "a€".encode("big5hkscs2008", "no-such-handler")
        with self.assertRaises(LookupError):
            b"\x80".decode("big5hkscs2008", "no-such-handler")


# Lengths around those at which a call stops being short for the codec or
# for the module's runs: the same text must come out whichever way it goes.
LENGTHS = [1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257, 511, 512,
           513, 1025]


class ShortAndLongCalls(unittest.TestCase):
    def test_ascii_is_itself_alone_and_among_other_text(self):
        # A str or bytes of nothing but ASCII is converted without the
        # module; among other characters the module converts it.
        long_tail = "香" * 700
        for code in range(0x80):
            ch = chr(code)
            with self.subTest(code=code):
                among = (ch + long_tail).encode("big5hkscs2008")
                self.assertEqual(ch.encode("big5hkscs2008"), among[:1])
                self.assertEqual(ch.encode("big5hkscs2008"), ch.encode(PEER))
                data = bytes([code])
                self.assertEqual(data.decode("big5hkscs2008"),
                                 (data + long_tail.encode(PEER)).decode("big5hkscs2008")[0])
                self.assertEqual(data.decode("big5hkscs2008"), data.decode(PEER))

    def test_every_length_with_an_error_or_letter_at_either_end(self):
        for length in LENGTHS:
            body = ("香港a" * length)[:length]
            texts = [body, "€" + body[1:], body[:-1] + "€", body[:-1] + "\ud800",
                     body[:-1] + "Ê", body[:-2] + "Ê\u0304", "Ê" + body[1:], "a" * length,
                     "a" * (length - 1) + "€"]
            for text in texts:
                for errors in ("strict", "replace", "backslashreplace", "surrogateescape"):
                    with self.subTest(length=length, text=ascii(text[-3:]), errors=errors):
                        self.assertEqual(outcome(lambda: text.encode("big5hkscs2008", errors)),
                                         outcome(lambda: text.encode(PEER, errors)))

    def test_every_length_of_bytes_with_an_error_at_either_end(self):
        for length in LENGTHS:
            body = (b"\xa4\x40a" * length)[:length]
            cases = [body, b"\x80" + body[1:], body[:-1] + b"\xff", body[:-1] + b"\xa4",
                     b"a" * length, b"a" * (length - 1) + b"\x80"]
            for data in cases:
                for errors in ("strict", "replace", "backslashreplace", "surrogateescape"):
                    with self.subTest(length=length, data=data[-3:], errors=errors):
                        self.assertEqual(outcome(lambda: data.decode("big5hkscs2008", errors)),
                                         outcome(lambda: data.decode(PEER, errors)))

    def test_a_letter_at_the_end_of_a_short_piece_waits_for_its_mark(self):
        # Not final: the letter is held, and the mark of the next piece,
        # short or ASCII or long, still composes with it.
        for first in ("Ê", "a Ê", "香" * 300 + "Ê"):
            for second in ("\u0304", "\u0304a", "a", "x" * 600, "\u0304" + "港" * 300, ""):
                with self.subTest(first=len(first), second=ascii(second[:2])):
                    encoder = codecs.getincrementalencoder("big5hkscs2008")()
                    got = (encoder.encode(first) + encoder.encode(second) +
                           encoder.encode("", final=True))
                    self.assertEqual(got, (first + second).encode("big5hkscs2008"))

    def test_a_decoder_goes_on_after_short_and_ascii_pieces(self):
        # A lead byte left by one piece joins the next, ASCII or not.
        pieces = [b"ab\xa4", b"@cd", b"\xa4", b"\x40", b"plain", b"", b"\xa4", b"@\n"]
        decoder = codecs.getincrementaldecoder("big5hkscs2008")()
        got = "".join(decoder.decode(p) for p in pieces) + decoder.decode(b"", final=True)
        self.assertEqual(got, b"".join(pieces).decode(PEER))


# What a short call writes from the characters' remembered results must
# be what the module writes for the same call, error for error.
def exact_outcome(call):
    try:
        return ("ok", call())
    except (UnicodeEncodeError, UnicodeDecodeError) as e:
        return (type(e).__name__, e.object, e.start, e.end, e.reason)


def by_module_and_remembered(call):
    """The outcomes of a call with the memo off, learning, and remembering."""
    hkconv._hkconv._remember(False)
    try:
        alone = exact_outcome(call)
    finally:
        hkconv._hkconv._remember(True)
    return alone, exact_outcome(call), exact_outcome(call)


# Letters that begin sequences, what may follow them, and characters of
# every other kind: ASCII, with and without a form, astral, a surrogate.
LETTERS = ["\u00ca", "\u00ea"]
NEIGHBOURS = ["a", " ", "\n", "\u0304", "\u030c", "\u00ca", "\u00ea", "\u00e9", "香",
              "\U00020000", "\u20ac", "\ud800", "\u0101"]


def decoded_in_pieces(pieces, errors):
    decoder = codecs.getincrementaldecoder("big5hkscs2008")(errors)
    return [(decoder.decode(p), decoder.getstate()) for p in pieces] + [
        decoder.decode(b"", final=True)]


def failing(exc):
    raise exc


codecs.register_error("hkconv-test-fail", failing)


class RememberedCharacters(unittest.TestCase):
    def test_each_character_alone_as_the_module_writes_it(self):
        # Every character of the charmap and others around it, asked first
        # (learnt) and again (remembered).
        charmap = charmap_characters()
        characters = set(charmap.values()) | {chr(c) for c in range(0x80, 0x800)}
        characters |= {chr(c) for c in range(0xD7F0, 0xE010)} | {"\U0010FFFF", "\U00020001"}
        for ch in sorted(characters):
            for errors in ("strict", "replace"):
                with self.subTest(code=f"{ord(ch):04X}", errors=errors):
                    want, learnt, remembered = by_module_and_remembered(
                        lambda: ch.encode("big5hkscs2008", errors))
                    self.assertEqual(learnt, want)
                    self.assertEqual(remembered, want)

    def test_letters_with_what_follows_them(self):
        for letter in LETTERS:
            for nxt in NEIGHBOURS:
                for after in ("", "b", "\u0304", "\u00ca"):
                    for text in (letter + nxt + after, "a" + letter + nxt + after):
                        for errors in ("strict", "replace"):
                            with self.subTest(text=ascii(text), errors=errors):
                                want, learnt, remembered = by_module_and_remembered(
                                    lambda: text.encode("big5hkscs2008", errors))
                                self.assertEqual(learnt, want)
                                self.assertEqual(remembered, want)

    def test_a_held_letter_is_the_encoders_own(self):
        # One encoder holds a letter while other calls, on the same pairs,
        # are written from what is remembered; its mark still composes.
        held = codecs.getincrementalencoder("big5hkscs2008")()
        self.assertEqual(held.encode("香\u00ca"), "香".encode(PEER))
        for text in ("\u00ca", "\u00ca\u0304", "\u00caa", "\u00ca\u00ca"):
            self.assertEqual(text.encode("big5hkscs2008"), text.encode(PEER))
            other = codecs.getincrementalencoder("big5hkscs2008")()
            self.assertEqual(other.encode(text) + other.encode("", final=True), text.encode(PEER))
        self.assertEqual(held.encode("\u0304", final=True), b"\x88\x62")

    def test_remembered_calls_after_an_error_and_a_reset(self):
        # The call that fails is the module's; the remembered ones around it
        # neither see its state nor leave any.
        for errors in ("strict", "hkconv-test-fail"):
            encoder = codecs.getincrementalencoder("big5hkscs2008")(errors)
            decoder = codecs.getincrementaldecoder("big5hkscs2008")(errors)
            self.assertEqual(encoder.encode("香Ê "), "香Ê ".encode(PEER))
            with self.assertRaises(UnicodeEncodeError):
                encoder.encode("Ê\u20ac")
            self.assertEqual(encoder.encode("港 Ê\n"), "港 Ê\n".encode(PEER))
            self.assertEqual(encoder.encode("Ê"), b"")
            encoder.reset()  # drops the held letter: the mark is alone
            with self.assertRaises(UnicodeEncodeError):
                encoder.encode("\u0304", final=True)
            self.assertEqual(encoder.encode("Ê", final=True), "Ê".encode(PEER))
            with self.assertRaises(UnicodeDecodeError):
                decoder.decode(b"\xa4\x40\x80\xa4")
            self.assertEqual(decoder.decode(b"\xa4\x40\n"), "\u4e00\n")
            with self.assertRaises(UnicodeEncodeError):
                "港\u20ac".encode("big5hkscs2008", errors)
            self.assertEqual("港 Ê\n".encode("big5hkscs2008"), "港 Ê\n".encode(PEER))

    def test_each_pair_of_bytes_alone_as_the_module_reads_it(self):
        for lead in range(0x80, 0x100):
            for trail in range(0x100):
                data = bytes([lead, trail])
                for errors in ("strict", "replace"):
                    with self.subTest(data=data.hex(), errors=errors):
                        want, learnt, remembered = by_module_and_remembered(
                            lambda: data.decode("big5hkscs2008", errors))
                        self.assertEqual(learnt, want)
                        self.assertEqual(remembered, want)

    def test_pairs_of_bytes_among_others(self):
        for data in (b"\xa4\x40\xa4", b"\xa4\x40\x88\x62\n", b"a\x88\x66\x88\xa7 ",
                     b"\x87\x40\x87\x7a", b"\xa4\x40\x80\xa4\x40", b"\xc8\xa4\xf9\xfe\xfe\xfe"):
            for errors in ("strict", "replace"):
                for call in (lambda: data.decode("big5hkscs2008", errors),
                             lambda: decoded_in_pieces([data, b""], errors)):
                    with self.subTest(data=data.hex(), errors=errors):
                        want, learnt, remembered = by_module_and_remembered(call)
                        self.assertEqual(learnt, want)
                        self.assertEqual(remembered, want)


class Threads(unittest.TestCase):
    def test_threads_whose_handlers_yield_share_the_codec(self):
        # A handler that lets other threads run leaves its call's converter
        # busy: their calls, short, ASCII or long, convert on their own.
        def yielding(exc):
            time.sleep(0.0005)
            return ("<%d>" % exc.start, exc.end)

        codecs.register_error("hkconv-test-yield", yielding)
        texts = ["a€b", "plain", "香港€Ê", "港" * 600 + "€" + "Ê\u0304",
                 "香港 Ê ê\n"]
        datas = [b"\xa4\x40\x80", b"plain", b"\xa4\x40" * 400 + b"\xff", b"\xa4\x40\x88\x66\n"]
        want = ([t.encode(PEER, "hkconv-test-yield") for t in texts],
                [d.decode(PEER, "hkconv-test-yield") for d in datas])
        results = []

        def work():
            for _ in range(20):
                results.append(([t.encode("big5hkscs2008", "hkconv-test-yield") for t in texts],
                                [d.decode("big5hkscs2008", "hkconv-test-yield") for d in datas]))

        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(results), 80)
        for got in results:
            self.assertEqual(got, want)


class DenseErrors(unittest.TestCase):
    def test_many_errors_among_long_text(self):
        # Errors far apart and close together, in stretches longer than one
        # call to the module takes.
        text = ("香" * 20000 + "€") * 3 + "€a€" * 500 + "港" * 9000 + "\U0001F600"
        # A letter and its mark on either side of the end of a stretch (the
        # longest stretch is 8192 characters), the next one with an error.
        joined = "香" * 8191 + "Ê\u0304€" + "港" * 30 + "€"
        for t in (text, joined):
            self.assertEqual(t.encode("big5hkscs2008", "backslashreplace"),
                             t.encode(PEER, "backslashreplace"))
        data = (b"\xa4\x40" * 30000 + b"\x80") * 2 + b"\x81\x40" * 700
        self.assertEqual(data.decode("big5hkscs2008", "backslashreplace"),
                         data.decode(PEER, "backslashreplace"))


if __name__ == "__main__":
    unittest.main()
