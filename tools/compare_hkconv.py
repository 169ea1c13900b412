#!/usr/bin/env python3
"""Run two hkconv binaries over the same inputs and options and report every
difference in output, messages or exit status.

  tools/compare_hkconv.py OLD NEW [--seed N] [--cases N]

Keep OLD built from main while the command's streaming changes: each case is
random bytes, text of pieces that meet at invalid parts (letters that take a
mark, marks, escapes, broken sequences) or a slice of a benchmark corpus
with bytes changed (bench/make_corpora makes them; the sample file stands in
without them), in one direction, with one set of options, read from a file
or from a pipe. A differing input is kept in build/compare/ for a rerun.
Exit status 1 when anything differs.
"""

import argparse
import os
import random
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(ROOT, "build", "compare")

UTF8_PIECES = [p.encode() for p in ("A", "é", "Ê", "ê", "\u0304", "\u030c", "€", "中", "\n", " ",
                                      "-", "NI--", "IL--", "C3", "FF", "𠀀", "\x00", "x", "9", "?",
                                      "ß", "½", "Œ", "\u0301", "\U0002A700", "N", "I", "NI-", "c3")] + [
    b"\xc3", b"\xe2\x82", b"\xff", b"\x80", b"\xc0\x80", b"\xf8\x88\x80\x80\x80", b"\xed\xa0\x80",
    b"\xef\xbb\xbf", b"\xcc", b"\xcd"]
BIG5_PIECES = [b"A", b"\xa4\x40", b"\x88\x62", b"\x88\x66", b"\x81\x40", b"\x87\xac", b"\xa4", b"\xff",
               b"\x80", b"\n", b"-", b"NI--", b"IL--", b"A4", b"\xa4\x30", b"\xfe\xfe", b"\x00"]
MODES = [[], ["-c"], ["--invalid=discard"], ["--invalid=replace"], ["--invalid=hex"], ["--check"],
         ["-v"], ["-s"], ["-c", "-v"], ["-c", "-s"], ["--invalid=replace", "--unmappable=hex"],
         ["--invalid=discard", "--unmappable=discard", "-v"], ["--invalid=discard", "--restore=NI,IL"],
         ["--invalid=replace", "--restore=IL"], ["--invalid=hex", "--restore=NI"], ["--string"],
         ["--string", "--invalid=replace"], ["--check", "--invalid=discard"],
         ["--unmappable=translit", "-c"], ["--unmappable=discard"], ["--unmappable=translit", "-v"],
         ["-v", "--invalid=replace"], ["--unmappable=translit"], ["--unmappable=translit", "-s"],
         ["--unmappable=translit", "--invalid=hex"], ["--restore=NI"], ["--restore=IL", "-v"],
         ["--restore=NI,IL", "--unmappable=hex"], ["--restore=NI", "-c"], ["--restore=NI,IL", "-s"]]
REVERSE = ["-f", "BIG5-HKSCS2008", "-t", "UTF-8"]


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def sources():
    sample = read(os.path.join(ROOT, "examples", "sample.txt"))
    texts = [t for t in (read(os.path.join(ROOT, "bench", "corpora", c)) for c in ("hk", "doc")) if t]
    return texts or [sample * 50], read(os.path.join(ROOT, "tests", "data", "sample.big5")) * 40


def make_input(rnd, kind, reverse, texts, big5):
    n = rnd.choice([0, 1, 2, 5, 17, 100, 1000, 5000, 70000, 300000])
    if kind == "random":
        return rnd.randbytes(n)
    if kind == "mixed":
        pieces = BIG5_PIECES if reverse else UTF8_PIECES
        out = bytearray()
        while len(out) < n:
            out += rnd.randbytes(rnd.randint(1, 4)) if rnd.random() < 0.2 else rnd.choice(pieces)
        return bytes(out)
    src = big5 if reverse else rnd.choice(texts)
    start = rnd.randrange(0, max(1, len(src) - n))
    b = bytearray(src[start:start + n])
    for _ in range(rnd.choice([0, 1, 5, 50])):
        if b:
            b[rnd.randrange(len(b))] = rnd.randrange(256)
    return bytes(b)


def run(binary, args, data, path, via):
    if via == "file":
        p = subprocess.run([binary] + args + [path], capture_output=True)
    else:
        p = subprocess.run([binary] + args, input=data, capture_output=True)
    return p.returncode, p.stdout, p.stderr


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--cases", type=int, default=200)
    a = ap.parse_args()
    os.makedirs(WORK, exist_ok=True)
    rnd = random.Random(a.seed)
    texts, big5 = sources()
    path = os.path.join(WORK, f"input{a.seed}.bin")
    differences = 0
    for case in range(a.cases):
        reverse = rnd.random() < 0.4
        kind = rnd.choice(["random", "mixed", "corpus"])
        data = make_input(rnd, kind, reverse, texts, big5)
        args = (REVERSE if reverse else []) + rnd.choice(MODES)
        via = rnd.choice(["file", "pipe"])
        with open(path, "wb") as f:
            f.write(data)
        old, new = (run(b, args, data, path, via) for b in (a.old, a.new))
        if old == new:
            continue
        differences += 1
        kept = os.path.join(WORK, f"differs{a.seed}_{case}.bin")
        with open(kept, "wb") as f:
            f.write(data)
        print(f"case {case}: {kind}, {len(data)} bytes by {via}, {' '.join(args)}: {kept}")
        for name, r in (("old", old), ("new", new)):
            print(f"  {name}: status {r[0]}, {len(r[1])} bytes out, {r[2][:300]!r}")
    print(f"{a.cases} cases, {differences} differing")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
