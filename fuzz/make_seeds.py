#!/usr/bin/env python3
"""Writes the committed seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small hand-made case in the target's input layout (see the
comment at the top of each fuzz_*.cpp): the letter-plus-mark sequences,
hex escapes and cut-off ones, characters cut off by the end of a piece,
invalid bytes, HKSCS plane-2 characters, characters without a BIG5-HKSCS
form, and NUL. Run it again after changing the list; it replaces the
directories' contents.
"""
import pathlib
import shutil
import struct

HERE = pathlib.Path(__file__).resolve().parent

# Behaviour bits.
SKIP_NUL, REPLACE_CHAR = 0x1, 0x2
ILL_DISCARD, ILL_HEX, ILL_RESTORE = 0x100, 0x200, 0x400
NI_DISCARD, NI_HEX, NI_RESTORE, TRANSLIT = 0x800, 0x1000, 0x2000, 0x4000

E_MACRON = "Ê\u0304".encode()     # 88 62
E_CARON = "Ê\u030C".encode()      # 88 64
e_macron = "ê\u0304".encode()     # 88 A3
e_caron = "ê\u030C".encode()      # 88 A5
PLANE2 = "\U00020021\U0002003E".encode()
MIXED = "Hi 中文 ".encode() + PLANE2 + E_MACRON + "ä€…".encode() + b"\xffNI--41 IL--FF" + e_caron

# Stream steps: (piece, room, then) with then 0 nothing, 4 reset with
# output, 5 reset without an output buffer, 6 with a null output pointer,
# 7 a call with empty input; room 31 is ample.
NOTHING, SET_FLAGS, RESET, RESET_NO_BUF, RESET_NULL_OUT, EMPTY = 0, 3, 4, 5, 6, 7
# With this bit in the behaviour word, SET_FLAGS sets (piece << 8) | (room & 3).
FLAG_CHANGES = 0x80


def stream_seed(flags, steps, text):
    head = struct.pack("<HB", flags, len(steps))
    body = b"".join(bytes([piece & 0x7F, (then << 5) | (room & 0x1F)]) for piece, room, then in steps)
    return head + body + text


ONE_BY_ONE = [(1, 1, NOTHING)]
TINY_ROOM = [(2, 0, NOTHING), (3, 1, NOTHING), (1, 2, NOTHING)]
RESETS = [(2, 2, RESET), (1, 31, RESET_NO_BUF), (3, 1, EMPTY), (1, 0, RESET_NULL_OUT)]

stream = {
    "sequences_whole": stream_seed(0, [], E_MACRON + e_macron + E_CARON + e_caron),
    "sequences_byte_by_byte": stream_seed(0, ONE_BY_ONE, E_MACRON + b"x" + e_caron),
    "letter_then_cut_mark": stream_seed(0, [(3, 31, NOTHING), (1, 31, NOTHING)], E_MACRON),
    "letter_held_then_e2big": stream_seed(0, [(2, 31, NOTHING), (2, 1, NOTHING)], e_macron),
    "letter_held_then_reset": stream_seed(0, [(2, 31, RESET), (2, 31, NOTHING)], E_CARON),
    "letter_then_invalid": stream_seed(0, ONE_BY_ONE, "Ê".encode() + b"\xff"),
    "letter_then_escape": stream_seed(NI_RESTORE, ONE_BY_ONE, "ê".encode() + b"NI--41"),
    "escape_ni": stream_seed(NI_RESTORE, TINY_ROOM, b"aNI--41b"),
    "escape_il": stream_seed(ILL_RESTORE, TINY_ROOM, b"IL--FFIL--00"),
    "escape_cut": stream_seed(NI_RESTORE | ILL_RESTORE, ONE_BY_ONE, b"NI-NI--4"),
    "escape_broken_restart": stream_seed(NI_RESTORE | ILL_RESTORE, [(2, 31, NOTHING)], b"NIL--41"),
    "escape_held_e2big": stream_seed(NI_RESTORE, [(3, 31, NOTHING), (2, 2, NOTHING)], b"NI-zz"),
    "escape_held_reset": stream_seed(NI_RESTORE, [(4, 31, RESET), (9, 31, NOTHING)], b"xNI-NI--41"),
    "cut_off_three_byte": stream_seed(0, [(4, 31, NOTHING), (1, 31, NOTHING)], "ab中".encode()),
    "cut_off_at_end": stream_seed(0, [], b"ab\xe4\xb8"),
    "invalid_stop": stream_seed(0, ONE_BY_ONE, b"A\xffB"),
    "invalid_discard": stream_seed(ILL_DISCARD, TINY_ROOM, b"A\xff\xc0\xaf\xe2\x82xB"),
    "invalid_replace": stream_seed(REPLACE_CHAR, TINY_ROOM, b"A\xfe\xed\xa0\x80B"),
    "invalid_hex": stream_seed(ILL_HEX, TINY_ROOM, b"A\xf8\x88\x80\x80\x80B"),
    "plane2": stream_seed(0, ONE_BY_ONE, PLANE2),
    "non_identical_hex": stream_seed(NI_HEX, TINY_ROOM, "aä€b".encode()),
    "non_identical_translit": stream_seed(TRANSLIT, TINY_ROOM, "“ä€…”".encode()),
    "non_identical_discard": stream_seed(NI_DISCARD, RESETS, "ä€x".encode()),
    "nul": stream_seed(SKIP_NUL, ONE_BY_ONE, b"A\x00B"),
    "mixed_resets": stream_seed(NI_RESTORE | ILL_RESTORE | TRANSLIT, RESETS, MIXED),
    "mixed_tiny_room": stream_seed(ILL_HEX | NI_HEX, TINY_ROOM, MIXED),
    "flag_changes": stream_seed(NI_RESTORE | FLAG_CHANGES,
                                [(4, 31, NOTHING), (0x24, 1, SET_FLAGS), (1, 2, SET_FLAGS)],
                                b"xNI-" + "Ê".encode() + b"IL--4\xffNI--41" + "ä".encode()),
}


# The other way round: BIG5-HKSCS bytes.
B5_COMPOSED = bytes.fromhex("8862 8864 88a3 88a5")  # written as letter and mark
B5_PLANE2 = bytes.fromhex("9c71 9375")
B5_MIXED = b"Hi " + bytes.fromhex("a4a4 a4e5") + B5_PLANE2 + B5_COMPOSED + b"\x80\xffNI--41 IL--FF"

stream_reverse = {
    "composed_whole": stream_seed(0, [], B5_COMPOSED),
    "composed_tiny_room": stream_seed(0, TINY_ROOM, B5_COMPOSED),
    "cut_lead_byte": stream_seed(0, ONE_BY_ONE, bytes.fromhex("a4a4 a4")),
    "invalid_stop": stream_seed(0, ONE_BY_ONE, b"A\x80B"),
    "invalid_trail": stream_seed(ILL_HEX, TINY_ROOM, bytes.fromhex("a4 30 a4 ff")),
    "invalid_replace": stream_seed(REPLACE_CHAR, TINY_ROOM, b"A\xff\x80B"),
    "plane2": stream_seed(0, ONE_BY_ONE, B5_PLANE2),
    "escapes": stream_seed(NI_RESTORE | ILL_RESTORE, ONE_BY_ONE, b"NI--41IL--FFNI-NI--4"),
    "escape_held_reset": stream_seed(ILL_RESTORE, [(3, 31, RESET), (9, 31, NOTHING)], b"IL-IL--00"),
    "nul": stream_seed(0, ONE_BY_ONE, b"A\x00B"),
    "mixed_resets": stream_seed(NI_RESTORE | ILL_RESTORE, RESETS, B5_MIXED),
    "mixed_tiny_room": stream_seed(ILL_HEX, TINY_ROOM, B5_MIXED),
    "flag_changes": stream_seed(ILL_RESTORE | FLAG_CHANGES,
                                [(3, 31, NOTHING), (0x26, 1, SET_FLAGS), (1, 2, SET_FLAGS)],
                                b"IL-\xa4IL--4\xffNI--41\x88\x62"),
}


def string_seed(extra, room, text):
    return bytes([extra, room]) + text


string = {
    "sequences": string_seed(0, 3, E_MACRON + e_caron),
    "letter_at_end": string_seed(0, 2, "xÊ".encode()),
    "letter_then_nul": string_seed(0, 2, "Ê".encode() + b"\x00x"),
    "letter_then_cut": string_seed(0, 2, "Ê".encode() + b"\xcc"),
    "nul": string_seed(0, 1, b"A\x00B"),
    "invalid": string_seed(0x40, 2, b"ab\xffc"),
    "cut_off_at_end": string_seed(0, 1, b"ab\xe4\xb8"),
    "plane2": string_seed(0, 3, PLANE2),
    "non_identical": string_seed(0x3F, 0, "ä€".encode()),
    "mixed": string_seed(0x12, 7, MIXED + b"\x00tail"),
}


string_reverse = {
    "composed": string_seed(0, 3, B5_COMPOSED),
    "cut_lead_byte": string_seed(0, 2, b"ab\xa4"),
    "nul": string_seed(0, 1, b"A\x00B"),
    "invalid": string_seed(0x40, 2, b"ab\xffc"),
    "plane2": string_seed(0, 3, B5_PLANE2),
    "mixed": string_seed(0x12, 7, B5_MIXED + b"\x00tail"),
}


def dense_seed(measure_only, wc, raw):
    return bytes([1 if measure_only else 0]) + struct.pack("<I", wc & 0xFFFFFFFF) + raw


dense = {
    "first_code": dense_seed(False, 0x100, b"\x81\x40"),
    "trail_ranges": dense_seed(False, 0x13F, b"\x81\xa1"),
    "last_code": dense_seed(True, 0x4E45, b"\xfe\xfe"),
    "beyond_last": dense_seed(False, 0x4E46, b"\x81\x7f"),
    "not_lead": dense_seed(False, 0x80, b"\x80\x40"),
    "cut_lead": dense_seed(False, -1, b"\x81"),
    "ascii": dense_seed(False, 0x41, b"A"),
    "nul": dense_seed(False, 0, b"\x00"),
    "empty": dense_seed(False, 0x7F, b""),
}


# Routes steps: (piece, room, reset after, new behaviour word or None); room
# 31 is ample. The new word's low byte keeps only its bits 0x1 and 0x2.
def routes_seed(reverse, string_mode, flags, steps, text, ucs4=False):
    head = struct.pack("<BHB", (1 if reverse else 0) | (2 if string_mode else 0) |
                       (4 if ucs4 else 0), flags, len(steps))
    body = b""
    for piece, room, reset, new_flags in steps:
        a = (piece & 0x3F) | (((new_flags or 0) & 3) << 6)
        b = (room & 0x1F) | (0x20 if reset else 0) | (0x40 if new_flags is not None else 0)
        body += bytes([a, b, ((new_flags or 0) >> 8) & 0xFF])
    return head + body + text


ROUTE_TINY_ROOM = [(2, 0, False, None), (3, 1, False, None), (5, 2, False, None)]
ROUTE_RESETS = [(4, 3, True, None), (9, 31, False, None), (2, 1, True, None)]
ROUTE_FLAG_CHANGES = [(4, 31, False, None), (3, 2, False, NI_RESTORE | ILL_RESTORE),
                      (6, 5, False, NI_HEX | REPLACE_CHAR)]


def ucs4(text):
    """The UCS-4 values of a str, in the byte order of this machine."""
    return b"".join(struct.pack("=I", ord(c)) for c in text)


# Pieces that end inside values, so that calls end inside escapes and pairs.
ROUTE_CUT_VALUES = [(5, 31, False, None), (7, 3, False, None), (2, 31, False, None)]

routes = {
    # The module for glibc's iconv: values read straight into blocks (runs of
    # 256 and more, a value at each limit), pairs, and escapes restored
    # across calls that end inside their values.
    "ucs4_blocks": routes_seed(False, False, 0, [],
                               ucs4("中文字一二三" * 50 + "\u00ca\u0304x\U00020021\uffff" +
                                    "一二" * 40 + "\u00ea\u030c\u00ca"), True),
    "ucs4_escapes_cut": routes_seed(False, False, NI_RESTORE | ILL_RESTORE, ROUTE_CUT_VALUES,
                                    ucs4("xNI--5Cy中IL--41NI-NI--4") +
                                    struct.pack("=I", 0x80000000), True),
    "ucs4_reverse": routes_seed(True, False, 0, ROUTE_TINY_ROOM, B5_COMPOSED + B5_MIXED, True),
    "forward_plain_windows": routes_seed(False, False, 0, ROUTE_TINY_ROOM,
                                         "Hi 中文 一二三四五六七".encode() * 3 + PLANE2),
    "forward_mixed_tiny_room": routes_seed(False, False, ILL_HEX | NI_HEX, ROUTE_TINY_ROOM, MIXED),
    # Sixteen-byte blocks and more, with room to spare: ASCII, runs of two-
    # and three-byte characters, and inside blocks the shapes that must stop
    # one (overlong forms of mapped code points, a surrogate, a stray
    # continuation byte, four bytes, a composition letter and its mark).
    "forward_plain_blocks": routes_seed(False, False, ILL_HEX, [],
                                        ("abc 中文字 αβγ 一二三四五六 " * 2).encode() +
                                        b"\xe0\x82\xa2\xe4\xb8\x80\xc1\xa2\xed\xa0\x80" +
                                        "中文".encode() + b"\x80" + "一二三四五".encode() +
                                        PLANE2 + "Ê".encode() + E_MACRON + "中文字一二三".encode()),
    "forward_sequences_split": routes_seed(False, False, 0, [(1, 1, False, None)],
                                           E_MACRON + b"x" + e_caron + "Ê".encode()),
    "forward_flag_changes": routes_seed(False, False, NI_RESTORE, ROUTE_FLAG_CHANGES,
                                        b"xNI-" + "ê中ä".encode() + b"NI--41\xffIL--FF"),
    "forward_string_nul": routes_seed(False, True, SKIP_NUL | REPLACE_CHAR, ROUTE_RESETS,
                                      "中".encode() + b"\0" + "文".encode() + b"\xff"),
    "reverse_plain_windows": routes_seed(True, False, 0, ROUTE_TINY_ROOM,
                                         bytes.fromhex("a4a4 a4e5 a440 a441") * 4 + B5_PLANE2),
    "reverse_mixed_resets": routes_seed(True, False, NI_RESTORE | ILL_RESTORE, ROUTE_RESETS, B5_MIXED),
    "reverse_composed_tiny_room": routes_seed(True, False, 0, ROUTE_TINY_ROOM, B5_COMPOSED),
    "reverse_string_invalid": routes_seed(True, True, REPLACE_CHAR, [],
                                          b"ab\xff" + bytes.fromhex("a4 30 8140 a4")),
}


def write(target, seeds):
    d = HERE / "corpus" / target
    if d.exists():
        shutil.rmtree(d)
    d.mkdir(parents=True)
    for name, data in seeds.items():
        (d / name).write_bytes(data)


write("stream_utf8_big5hk", stream)
write("string_utf8_big5hk", string)
write("stream_big5hk_utf8", stream_reverse)
write("string_big5hk_utf8", string_reverse)
write("dense_big5hk", dense)
write("routes", routes)
