#!/usr/bin/env python3
"""Random input through the codec's Python API, for a bounded time: random
strings and bytes, cut into random chunks, with random error handlers.

Each case is converted whole and in chunks (incremental forms, and the
stream reader for bytes); the two must give the same output, or fail at
the same character. The whole conversion is made again with each of the
str and UTF-8 transforms the processor runs, which must agree with the
portable one. Nothing may crash or hang.

Usage: fuzz.py [--seconds N] [--seed S]   (the seed of a failing case is printed)
"""

import argparse
import codecs
import io
import random
import sys
import time

import hkconv
from hkconv import _hkconv

CODEC = "big5hkscs2008"

CHARACTERS = (
    list("abc xyz\n\t0?\\\0") + ["\u00ca", "\u00ea", "\u0304", "\u030c", "\u0301"]
    + ["\u20ac", "\U0001F600", "\uFFFD", "\uF325", "\u00e9", "\u3000"]
    + ["\ud800", "\udc80", "\udcff", "\udc41"]
    + [chr(c) for c in range(0x4E00, 0x4E80)] + [chr(c) for c in range(0x9F00, 0x9FD0, 7)]
    + [chr(c) for c in (0x20000, 0x2000B, 0x27607, 0x2A6D6, 0x3875, 0x9FCB)]
)
# Characters with a form, and one-letter-and-mark pairs, for texts where
# errors are rare.
WRITABLE = list("abc \n") + ["\u00ca", "\u00ea", "\u0304", "\u030c"] + [
    chr(c) for c in range(0x4E00, 0x4E80)]
BYTES = list(range(0x00, 0x80, 9)) + [0x40, 0x7E, 0x80, 0x81, 0x87, 0x88, 0x62, 0xA1, 0xA4,
                                      0xC6, 0xC8, 0xF9, 0xFE, 0xFF]
ENCODE_HANDLERS = ["strict", "replace", "ignore", "backslashreplace", "xmlcharrefreplace",
                   "surrogateescape", "namereplace", "hkconv-fuzz-skip"]
DECODE_HANDLERS = ["strict", "replace", "ignore", "backslashreplace", "surrogateescape",
                   "hkconv-fuzz-skip"]


def skip_handler(exc):
    """Goes on after the error or a little beyond, with a replacement of
    either type the error allows."""
    rng = random.Random(exc.start)
    jump = min(len(exc.object), exc.end + rng.randrange(2))
    if isinstance(exc, UnicodeEncodeError) and rng.randrange(2):
        return (b"<%d>" % exc.start, jump)
    return ("<%d>" % exc.start, jump)


codecs.register_error("hkconv-fuzz-skip", skip_handler)


def chunks(rng, sequence):
    inner = range(1, len(sequence))
    cuts = sorted(rng.sample(inner, min(len(inner), rng.randrange(6))))
    bounds = [0, *cuts, len(sequence)]
    return [sequence[a:b] for a, b in zip(bounds, bounds[1:])]


def failure(error, offset=0):
    """Where a conversion failed, in the whole input."""
    return (type(error).__name__, offset + error.start, offset + error.end)


def whole(value, errors):
    """value converted in one call: bytes for str, str for bytes."""
    convert = codecs.encode if isinstance(value, str) else codecs.decode
    try:
        return convert(value, CODEC, errors)
    except UnicodeError as e:
        return failure(e)


def across_paths(value, errors):
    """value converted whole with each text path, the portable one first."""
    in_use = _hkconv._text_path()
    results = []
    for path in _hkconv._text_paths():
        _hkconv._use_text_path(path)
        results.append((path, whole(value, errors)))
    _hkconv._use_text_path(in_use)
    return results


def path_difference(value, errors):
    """A description of the first path that differs from the portable one."""
    (_, reference), *others = across_paths(value, errors)
    for path, result in others:
        if result != reference:
            return f"{value!a} errors={errors}: portable {reference!r}, {path} {result!r}"
    return None


def kept_length(state, encoding):
    """How much input an incremental coder keeps in the state getstate()
    gave: a decoder's bytes, or the characters whose UTF-8 an encoder's int
    holds after their length."""
    if not encoding:
        return len(state[0])
    data = state.to_bytes(max(1, (state.bit_length() + 7) // 8), "little")
    return len(data[1:1 + data[0]].decode("utf-8"))


def in_chunks(pieces, errors, encoding):
    """The pieces converted one a call by an incremental form, then a final call."""
    factory = codecs.getincrementalencoder if encoding else codecs.getincrementaldecoder
    coder = factory(CODEC)(errors)
    convert = coder.encode if encoding else coder.decode
    no_input, no_output = ("", b"") if encoding else (b"", "")
    out, offset = [], 0
    try:
        for p, final in [(p, False) for p in pieces] + [(no_input, True)]:
            # Errors are reported in what the coder kept and the new input
            # together.
            start = offset - kept_length(coder.getstate(), encoding)
            out.append(convert(p, final=final))
            offset += len(p)
    except UnicodeError as e:
        return failure(e, start)
    return no_output.join(out)


def decode_stream(data, errors, rng):
    reader = codecs.getreader(CODEC)(io.BytesIO(data), errors)
    out = []
    try:
        while piece := reader.read(rng.randrange(1, 9)):
            out.append(piece)
    except UnicodeError as e:
        return type(e).__name__
    return "".join(out)


def one_case(rng):
    # Now and then a long text: errors far apart, after which the codec
    # converts in ever longer stretches, and stretch ends inside sequences.
    length = rng.randrange(3000) if rng.randrange(40) == 0 else rng.randrange(12)
    rare = rng.random() < 0.5
    text = "".join(rng.choice(CHARACTERS if not rare or rng.random() < 0.002 else WRITABLE)
                   for _ in range(length))
    errors = rng.choice(ENCODE_HANDLERS)
    whole_result = whole(text, errors)
    chunked = in_chunks(chunks(rng, text), errors, True)
    if whole_result != chunked and not (errors == "hkconv-fuzz-skip" and isinstance(chunked, bytes)):
        return f"encode {text!a} errors={errors}: whole {whole_result!r}, in chunks {chunked!r}"
    if difference := path_difference(text, errors):
        return f"encode {difference}"

    data = bytes(rng.choice(BYTES) for _ in range(length))
    errors = rng.choice(DECODE_HANDLERS)
    whole_result = whole(data, errors)
    chunked = in_chunks(chunks(rng, data), errors, False)
    # The skipping handler's replacement names positions, which in chunks are
    # positions in the chunk: only its failures are compared.
    if whole_result != chunked and not (errors == "hkconv-fuzz-skip" and isinstance(chunked, str)):
        return f"decode {data!r} errors={errors}: whole {whole_result!r}, in chunks {chunked!r}"
    if difference := path_difference(data, errors):
        return f"decode {difference}"
    streamed = decode_stream(data, errors, rng)
    expected = whole_result if isinstance(whole_result, str) else whole_result[0]
    if streamed != expected and errors != "hkconv-fuzz-skip":
        return f"stream {data!r} errors={errors}: whole {expected!r}, streamed {streamed!r}"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    start = time.monotonic()
    cases = 0
    seed = args.seed if args.seed is not None else random.randrange(1 << 32)
    while True:
        problem = one_case(random.Random(seed))
        cases += 1
        if problem is not None:
            print(f"fuzz: seed {seed}: {problem}", file=sys.stderr)
            return 1
        if args.seed is not None or time.monotonic() - start >= args.seconds:
            break
        seed = random.randrange(1 << 32)
    print(f"fuzz: {cases} cases, no difference")
    return 0


if __name__ == "__main__":
    sys.exit(main())
