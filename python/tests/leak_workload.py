"""Small calls of every kind, for the leak checks (test_leaks and the
valgrind script): a round of CALLS_A_ROUND calls, repeated."""

import codecs
import sys

import hkconv

CODEC = "big5hkscs2008"


def _record(exc):
    return ("<%d>" % exc.start, exc.end)


codecs.register_error("hkconv-leak-record", _record)

CALLS_A_ROUND = 12


def one_round():
    "plain line\n".encode(CODEC)
    bytearray(b"plain line\n").decode(CODEC)
    "香Ê\u0304a".encode(CODEC)
    "香港 Ê ê\n".encode(CODEC)  # written from what is remembered
    b"\xa4\x40\x88\x66\n".decode(CODEC)
    "a€b".encode(CODEC, "replace")
    "a€\ud800b".encode(CODEC, "hkconv-leak-record")
    b"\xa4\x40\x81\x40".decode(CODEC, "backslashreplace")
    b"\xa4\x40a".decode(CODEC)
    try:
        "a€".encode(CODEC)
    except UnicodeEncodeError:
        pass
    try:
        b"\x80".decode(CODEC)
    except UnicodeDecodeError:
        pass
    encoder = codecs.getincrementalencoder(CODEC)("xmlcharrefreplace")
    encoder.encode("aÊ€")
    decoder = codecs.getincrementaldecoder(CODEC)("surrogateescape")
    decoder.decode(b"\xa4")
    decoder.decode(b"\x40\x80", final=True)


def run(calls):
    for _ in range(calls // CALLS_A_ROUND):
        one_round()


if __name__ == "__main__":
    run(int(sys.argv[1]))
