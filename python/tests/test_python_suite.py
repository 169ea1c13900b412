"""Python's own tests of its CJK codecs (test.multibytecodec_support,
test_codecencodings_hk, test_multibytecodec, test_codecs, from Debian's
libpython3.X-testsuite) run against one codec: big5hkscs2008, or Python's
big5hkscs as the control when HKCONV_SUITE_CODEC says so.

Python's tests that loop over its list of codecs run over the one codec
here. Those written for another CJK codec (cp949, euc_jp, jisx0213, ...) are
adapted: the same steps with BIG5-HKSCS text, whose held letters Ê and ê
stand where those codecs hold a letter for a combining mark. The control
passes the same adaptations, which shows that they ask what Python's tests
ask. Each adaptation says why; where the 2004 and 2008 editions differ, the
adaptation says so too.
"""

import codecs
import io
import os
import sys
import unittest

import hkconv  # noqa: F401  (registers big5hkscs2008)
from test import (multibytecodec_support, support, test_codecencodings_hk, test_codecs,
                  test_multibytecodec)
from test.support import os_helper
from test.support.os_helper import TESTFN

CODEC = os.environ.get("HKCONV_SUITE_CODEC", "big5hkscs2008")
OURS = CODEC == "big5hkscs2008"

# Python's lists of codecs to loop over: the one codec under test.
test_multibytecodec.ALL_CJKENCODINGS = [CODEC]
test_codecs.all_unicode_encodings = [CODEC]

# Python's test text for big5hkscs, with its Big5-HKSCS form; both editions
# read and write it alike.
TSTRING = multibytecodec_support.load_teststring("big5hkscs")


# ---------------------------------------------------------------------------
# test_codecencodings_hk and multibytecodec_support.TestBase, unchanged.

class Big5HKSCSCodec(test_codecencodings_hk.Test_Big5HKSCS):
    encoding = CODEC


# ---------------------------------------------------------------------------
# test_codecs: the tests that loop over all of Python's codecs.

class BasicUnicode(test_codecs.BasicUnicodeTest):
    pass


# ---------------------------------------------------------------------------
# test_multibytecodec.

class MultibyteCodec(test_multibytecodec.Test_MultibyteCodec):
    # Written for euc-kr: b"\x92" and b"\x93" begin no character there;
    # b"\x80" begins none in BIG5-HKSCS (in Big5 they are lead bytes).
    def test_errorcallback_longindex(self):
        dec = codecs.getdecoder(CODEC)
        myreplace = lambda exc: ('', sys.maxsize + 1)
        codecs.register_error('test.cjktest', myreplace)
        self.assertRaises(IndexError, dec, b'apple\x80ham\x80spam', 'test.cjktest')

    # The same for an encoding error handler (test_callback_long_index of
    # TestBase asks it of encoding; this one of the stateless encoder of
    # codecs.getencoder).
    def test_errorcallback_longindex_encode(self):
        enc = codecs.getencoder(CODEC)
        codecs.register_error('test.cjktest', lambda exc: ('', sys.maxsize + 1))
        self.assertRaises(IndexError, enc, 'apple\u20acham', 'test.cjktest')


class IncrementalEncoder(unittest.TestCase):
    # test_stateless was written for cp949, which holds nothing: BIG5-HKSCS
    # text without Ê and ê is as stateless.
    def test_stateless(self):
        encoder = codecs.getincrementalencoder(CODEC)()
        self.assertEqual(encoder.encode('\u9999\u6e2f \u4e00'), b'\xad\xbb\xb4\xe4 \xa4\x40')
        self.assertEqual(encoder.reset(), None)
        self.assertEqual(encoder.encode('\u2606\u2605\u2606', True), b'\xa1\xb8\xa1\xb9\xa1\xb8')
        self.assertEqual(encoder.reset(), None)
        self.assertEqual(encoder.encode('', True), b'')
        self.assertEqual(encoder.encode('', False), b'')
        self.assertEqual(encoder.reset(), None)

    # test_stateful and test_stateful_keep_buffer were written for jisx0213,
    # which holds U+00E6 for a U+0300 that may follow: here Ê (88 66) waits
    # for U+0304, and the two are 88 62; U+0304 alone has no form, so the
    # U+0123 that jisx0213 cannot write becomes U+20AC.
    def test_stateful(self):
        encoder = codecs.getincrementalencoder(CODEC)()
        self.assertEqual(encoder.encode('\u00ca\u0304'), b'\x88\x62')
        self.assertEqual(encoder.encode('\u00ca'), b'')
        self.assertEqual(encoder.encode('\u0304'), b'\x88\x62')
        self.assertEqual(encoder.encode('\u00ca', True), b'\x88\x66')

        self.assertEqual(encoder.reset(), None)
        self.assertEqual(encoder.encode('\u00ca'), b'')
        self.assertEqual(encoder.encode('', True), b'\x88\x66')
        self.assertEqual(encoder.encode('', True), b'')

    def test_stateful_keep_buffer(self):
        encoder = codecs.getincrementalencoder(CODEC)()
        self.assertEqual(encoder.encode('\u00ca'), b'')
        self.assertRaises(UnicodeEncodeError, encoder.encode, '\u20ac')
        self.assertEqual(encoder.encode('\u0304\u00ca'), b'\x88\x62')
        self.assertRaises(UnicodeEncodeError, encoder.encode, '\u20ac')
        self.assertEqual(encoder.reset(), None)
        self.assertEqual(encoder.encode('\u00ca'), b'')
        self.assertRaises(UnicodeEncodeError, encoder.encode, '\u20ac')
        self.assertEqual(encoder.encode('', True), b'\x88\x66')

    # Written for euc_jis_2004, whose state is a buffer of held characters
    # as here. The state in the other form (iso2022_jp, a shift state) has
    # no counterpart in BIG5-HKSCS, which has no shifts.
    def test_state_methods_with_buffer_state(self):
        encoder = codecs.getincrementalencoder(CODEC)()

        initial_state = encoder.getstate()
        self.assertEqual(encoder.encode('\u00ca\u0304'), b'\x88\x62')
        encoder.setstate(initial_state)
        self.assertEqual(encoder.encode('\u00ca\u0304'), b'\x88\x62')

        self.assertEqual(encoder.encode('\u00ca'), b'')
        partial_state = encoder.getstate()
        self.assertEqual(encoder.encode('\u0304'), b'\x88\x62')
        encoder.setstate(partial_state)
        self.assertEqual(encoder.encode('\u0304'), b'\x88\x62')

    def test_getstate_returns_expected_value(self):
        encoder = codecs.getincrementalencoder(CODEC)()
        self.assertEqual(encoder.getstate(), 0)
        encoder.encode('\u00ca')
        self.assertEqual(encoder.getstate(),
                         int.from_bytes(b"\x02" b"\xc3\x8a" b"\x00\x00\x00\x00\x00\x00\x00\x00",
                                        'little'))
        encoder.encode('\u0304')
        self.assertEqual(encoder.getstate(), 0)

    # Written for euc_jp, which keeps its state the same way.
    def test_setstate_validates_input_size(self):
        encoder = codecs.getincrementalencoder(CODEC)()
        pending_size_nine = int.from_bytes(
            b"\x09" b"\x00\x00\x00\x00\x00\x00\x00\x00" b"\x00\x00\x00\x00\x00\x00\x00\x00",
            'little')
        self.assertRaises(UnicodeError, encoder.setstate, pending_size_nine)

    def test_setstate_validates_input_bytes(self):
        encoder = codecs.getincrementalencoder(CODEC)()
        invalid_utf8 = int.from_bytes(b"\x01" b"\xff" b"\x00\x00\x00\x00\x00\x00\x00\x00",
                                      'little')
        self.assertRaises(UnicodeDecodeError, encoder.setstate, invalid_utf8)

    # Written for shift-jis: U+00FF has no form in either.
    def test_issue5640(self):
        encoder = codecs.getincrementalencoder(CODEC)('backslashreplace')
        self.assertEqual(encoder.encode('\xff'), b'\\xff')
        self.assertEqual(encoder.encode('\n'), b'\n')

    # Written for cp932; the subinterpreter registers the codec as a
    # program would, by importing the package (in an installed package the
    # start-up hook does it).
    @support.cpython_only
    def test_subinterp(self):
        import textwrap
        import _testcapi
        text = "香港增補字符集，Ê\u0304 與 ê\u030c。"
        code = textwrap.dedent("""
            import codecs, sys
            sys.path[:0] = %r
            import hkconv
            encoding = %r
            text = %r
            encoder = codecs.getincrementalencoder(encoding)()
            text2 = (encoder.encode(text) + encoder.encode('', True)).decode(encoding)
            if text2 != text:
                raise ValueError(f"encoding issue: {text2!a} != {text!a}")
        """) % (sys.path, CODEC, text)
        self.assertEqual(_testcapi.run_in_subinterp(code), 0)


class IncrementalDecoder(unittest.TestCase):
    # test_dbcs and test_dbcs_keep_buffer were written for cp949, a
    # double-byte code as BIG5-HKSCS is.
    def test_dbcs(self):
        decoder = codecs.getincrementaldecoder(CODEC)()
        self.assertEqual(decoder.decode(b'\xad\xbb\xb4\xe4\xa4'), '\u9999\u6e2f')
        self.assertEqual(decoder.decode(b'\x40 \xa1\xb8\xa1\xb9'), '\u4e00 \u2606\u2605')
        self.assertEqual(decoder.decode(b''), '')

    def test_dbcs_keep_buffer(self):
        decoder = codecs.getincrementaldecoder(CODEC)()
        self.assertEqual(decoder.decode(b'\xad\xbb\xb4'), '\u9999')
        self.assertRaises(UnicodeDecodeError, decoder.decode, b'', True)
        self.assertEqual(decoder.decode(b'\xe4'), '\u6e2f')

        self.assertEqual(decoder.decode(b'\xad\xbb\xb4'), '\u9999')
        self.assertRaises(UnicodeDecodeError, decoder.decode, b'\xe4\xa4', True)
        self.assertEqual(decoder.decode(b'\xe4'), '\u6e2f')

    # Written for euc_jp. Its last step sets three pending bytes; a
    # BIG5-HKSCS character has at most two, and big5hkscs2008 refuses more
    # (Python's codecs take up to eight for every code): two here.
    def test_state_methods(self):
        decoder = codecs.getincrementaldecoder(CODEC)()

        self.assertEqual(decoder.decode(b'\xa4\x40'), '\u4e00')
        pending1, _ = decoder.getstate()
        self.assertEqual(pending1, b'')

        self.assertEqual(decoder.decode(b'\xa4'), '')
        pending2, flags2 = decoder.getstate()
        self.assertEqual(pending2, b'\xa4')

        self.assertEqual(decoder.decode(b'\x40'), '\u4e00')
        pending3, _ = decoder.getstate()
        self.assertEqual(pending3, b'')

        decoder.setstate((pending2, flags2))
        self.assertEqual(decoder.decode(b'\x40'), '\u4e00')
        pending4, _ = decoder.getstate()
        self.assertEqual(pending4, b'')

        decoder.setstate((b'ab', 123456789))
        self.assertEqual(decoder.getstate(), (b'ab', 123456789))

    def test_setstate_validates_input(self):
        decoder = codecs.getincrementaldecoder(CODEC)()
        self.assertRaises(TypeError, decoder.setstate, 123)
        self.assertRaises(TypeError, decoder.setstate, ("invalid", 0))
        self.assertRaises(TypeError, decoder.setstate, (b"1234", "invalid"))
        self.assertRaises(UnicodeError, decoder.setstate, (b"123456789", 0))

    test_decode_unicode = test_multibytecodec.Test_IncrementalDecoder.test_decode_unicode


class StreamReader(unittest.TestCase):
    # Written for cp949: b"\xa1" is a lead byte in both.
    def test_bug1728403(self):
        try:
            with open(TESTFN, 'wb') as f:
                f.write(b'\xa1')
            f = codecs.open(TESTFN, encoding=CODEC)
            try:
                self.assertRaises(UnicodeDecodeError, f.read, 2)
            finally:
                f.close()
        finally:
            os_helper.unlink(TESTFN)


class StreamWriter(unittest.TestCase):
    # Written for gb18030, which writes every character: here characters of
    # the supplementary planes and the extensions that BIG5-HKSCS has.
    def test_gb18030(self):
        s = io.BytesIO()
        c = codecs.getwriter(CODEC)(s)
        c.write('123')
        self.assertEqual(s.getvalue(), b'123')
        c.write('\U00020021')
        self.assertEqual(s.getvalue(), b'123\x9c\x71')
        c.write('\u9999\u00ca')
        self.assertEqual(s.getvalue(), b'123\x9c\x71\xad\xbb')
        c.reset()
        self.assertEqual(s.getvalue(), b'123\x9c\x71\xad\xbb\x88\x66')

    def test_streamwriter_strwrite(self):
        s = io.BytesIO()
        wr = codecs.getwriter(CODEC)(s)
        wr.write('abcd')
        self.assertEqual(s.getvalue(), b'abcd')


# Written for iso-2022-jp, whose final call writes the shift back to ASCII:
# here a held Ê.
class Stateful(test_multibytecodec.TestStateful):
    text = '\u00ca\u00ca'
    encoding = CODEC
    expected = b'\x88\x66'
    reset = b'\x88\x66'
    expected_reset = expected + reset


# Not run: test_iso2022, Test_ISO2022 and the iso2022_jp half of the state
# tests (shift states, which BIG5-HKSCS does not have) and test_utf_8 (the
# UTF-8 codec's writer).


if __name__ == "__main__":
    unittest.main()
