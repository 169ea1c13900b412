#!/usr/bin/env python3
"""Run two hkconv binaries over the same inputs and options and report every
difference in output, messages or exit status.

  tools/compare_hkconv.py OLD NEW [--seed N] [--cases N] [--vias LIST] [--big P]

Keep OLD built from main while the command's streaming changes: each case is
random bytes, text of pieces that meet at invalid parts (letters that take a
mark, marks, escapes, broken sequences), a slice of a benchmark corpus with
bytes changed (bench/make_corpora makes them; the sample file stands in
without them), or text aimed at the places where the command cuts its
input: escapes and their beginnings, "?" beside characters without a form,
A15A beside invalid bytes, letters that may take a mark and long runs of
invalid parts, put around the ends of 64-byte blocks, of calls and of
128 KiB reads. Each case has one direction and one set of options. OLD
reads the input as a file; NEW reads it by one of the ways in --vias: as a
file, from a pipe at once, from a pipe written in random small pieces with
pauses (short reads), from standard input redirected, in a batch with -r
--output-dir or --in-place (both builds), or cut into pieces on threads
(-j 4; --big makes that many cases over 8 MiB). With OLD and NEW the same
binary, that compares the ways of reading with each other. Names in
messages are compared as NAME. A differing input is kept in build/compare/
for a rerun. Exit status 1 when anything differs.
"""

import argparse
import bisect
import os
import random
import re
import shutil
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(ROOT, "build", "compare")

UTF8_PIECES = [p.encode() for p in ("A", "é", "Ê", "ê", "\u0304", "\u030c", "€", "中", "\n", " ",
                                      "-", "NI--", "IL--", "C3", "FF", "𠀀", "\x00", "x", "9", "?",
                                      "ß", "½", "Œ", "\u0301", "\U0002A700", "N", "I", "NI-", "c3")] + [
    b"\xc3", b"\xe2\x82", b"\xff", b"\x80", b"\xc0\x80", b"\xf8\x88\x80\x80\x80", b"\xed\xa0\x80",
    b"\xef\xbb\xbf", b"\xcc", b"\xcd", b"\x1a"]
BIG5_PIECES = [b"A", b"\xa4\x40", b"\x88\x62", b"\x88\x66", b"\x81\x40", b"\x87\xac", b"\xa4", b"\xff",
               b"\x80", b"\n", b"-", b"NI--", b"IL--", b"A4", b"\xa4\x30", b"\xfe\xfe", b"\x00", b"\x1a"]
MODES = [[], ["-c"], ["--invalid=discard"], ["--invalid=replace"], ["--invalid=hex"], ["--check"],
         ["-v"], ["-s"], ["-c", "-v"], ["-c", "-s"], ["--invalid=replace", "--unmappable=hex"],
         ["--invalid=discard", "--unmappable=discard", "-v"], ["--invalid=discard", "--restore=NI,IL"],
         ["--invalid=replace", "--restore=IL"], ["--invalid=hex", "--restore=NI"], ["--string"],
         ["--string", "--invalid=replace"], ["--check", "--invalid=discard"],
         ["--unmappable=translit", "-c"], ["--unmappable=discard"], ["--unmappable=translit", "-v"],
         ["-v", "--invalid=replace"], ["--unmappable=translit"], ["--unmappable=translit", "-s"],
         ["--unmappable=translit", "--invalid=hex"], ["--restore=NI"], ["--restore=IL", "-v"],
         ["--restore=NI,IL", "--unmappable=hex"], ["--restore=NI", "-c"], ["--restore=NI,IL", "-s"],
         ["--unmappable=hex", "--invalid=hex"], ["--unmappable=hex", "--invalid=hex", "-v"],
         ["--unmappable=hex", "--invalid=discard", "-v"], ["--invalid=hex", "-s"],
         ["--invalid=replace", "--unmappable=discard", "-v"], ["--unmappable=translit", "--invalid=replace"],
         ["--unmappable=translit", "--restore=NI,IL"], ["--check", "--restore=NI,IL"],
         ["--unmappable=translit", "--invalid=discard", "-v"]]
REVERSE = ["-f", "BIG5-HKSCS2008", "-t", "UTF-8"]
# Where the command cuts its input: a 128 KiB read, a 64-byte vector block,
# and the largest call.
READ = 128 * 1024
BLOCK = 64
CALL = 4096

ESCAPE_SHAPES = [b"NI--", b"IL--", b"NI--4", b"IL--F", b"NI--41", b"IL--FF", b"ni--41", b"il--ff", b"NI--4G",
                 b"NI--G1", b"NI-", b"NI", b"N", b"I", b"IL", b"IL-", b"NIL--41", b"NNI--41", b"IIL--C3",
                 b"NI--E4NI--B8NI--AD", b"IL--C3IL--", b"NI--e4", b"NI--FFNI--", b"IL--80", b"NI--00", b"IL--0A"]
# Cut, overlong, surrogate, above U+10FFFF, five bytes, stray, never valid.
INVALID_UTF8 = [b"\xc3", b"\xe4\xb8", b"\xf0\x9f\x98", b"\xc0\x80", b"\xc1\xbf", b"\xe0\x80\x80",
                b"\xf0\x80\x80\x80", b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80",
                b"\xf8\x88\x80\x80\x80", b"\x80", b"\xbf", b"\xff", b"\xfe", b"\xc3\xc3", b"\xe4\x41"]
# Lone leads, leads before a byte that is no trail, refused codes.
INVALID_BIG5 = [b"\xa4", b"\x80", b"\xff", b"\xa4\x30", b"\xa4\x7f", b"\xa4\xff", b"\x81\x40", b"\x87\x40",
                b"\xfe", b"\xc8\x40", b"\xa3\xe1", b"\xc6\xa1", b"\xf9\xfe", b"\xa4\x0a"]
NO_FORM = ["€", "\u00a0", "\u2603", "\U0001f600", "\u00e9", "\u0301", "\u00df", "\u0152", "\u00bd", "\u0100"]
TRANSLITERATED = ["€", "\u00df", "\u0152", "\u00bd", "\u00e9", "\u2019", "\u201c", "\u00a9", "\u2122", "\u00c6"]
LETTERS = ["\u00ca", "\u00ea"]
MARKS = ["\u0304", "\u030c", "\u0301", "\u0300", "\u0306"]
BIG5_PAIRS = [b"\x88\x62", b"\x88\x64", b"\x88\xa3", b"\x88\xa5", b"\x88\x66", b"\x88\xa7"]


def near_a_cut(rnd):
    base = rnd.choice([0, BLOCK, 2 * BLOCK, CALL, READ // 4, READ // 2, READ, 2 * READ, 3 * READ])
    return max(0, base + rnd.randint(-20, 20))


def utf8_text(rnd, n, clean):
    """About n bytes of text; clean: with bytes below 0x40 (places to cut)."""
    if clean:
        pool = ["中文 ", "abc ", "香港\n", "x", "中"]
    else:
        pool = ["中", "文", "香", "港", "Ê", "Ì", "ê", "é"] if rnd.random() < 0.5 else ["中文香港"]
    out = bytearray()
    while len(out) < n:
        out += rnd.choice(pool).encode()
    return bytes(out)


def big5_text(rnd, n):
    pool = [b"\xa4\xa4", b"\xa4\xe5", b"A", b" ", b"\n", b"\x88\x62", b"\x88\x66", b"\xa1\x5a", b"\xa4\x40"]
    out = bytearray()
    while len(out) < n:
        out += rnd.choice(pool) if rnd.random() < 0.7 else b"\xa4\xa4"
    return bytes(out)


def starts(text, reverse):
    """The offsets where a character of text starts (and its end)."""
    if not reverse:
        return [i for i in range(len(text)) if not 0x80 <= text[i] < 0xC0] + [len(text)]
    out, i = [], 0
    while i < len(text):
        out.append(i)
        i += 2 if text[i] >= 0x81 else 1
    return out + [len(text)]


def put_near(text, reverse, items):
    """text with each (offset, bytes) put in at the first character start
    from about that offset."""
    bounds = starts(text, reverse)
    out, at = bytearray(), 0
    for offset, b in sorted(items):
        k = max(bounds[min(bisect.bisect_left(bounds, offset), len(bounds) - 1)], at)
        out += text[at:k] + b
        at = k
    return bytes(out + text[at:])


def escapes_near_cuts(rnd, reverse):
    n = rnd.choice([300, 5000, READ + 500, 2 * READ + 300])
    text = big5_text(rnd, n) if reverse else utf8_text(rnd, n, rnd.random() < 0.5)
    return put_near(text, reverse, [(near_a_cut(rnd), rnd.choice(ESCAPE_SHAPES)) for _ in range(rnd.randint(1, 12))])


def marks_beside_losses(rnd, reverse):
    """Literal "?" beside characters without a form, transliterated or not."""
    items = []
    for _ in range(rnd.randint(1, 30)):
        s = rnd.choice(["?", "??", "?" + rnd.choice(TRANSLITERATED), rnd.choice(TRANSLITERATED) + "?",
                        rnd.choice(NO_FORM) + "?" + rnd.choice(NO_FORM), "中?" + rnd.choice(MARKS),
                        "?" + rnd.choice(MARKS), rnd.choice(TRANSLITERATED) + rnd.choice(MARKS),
                        "\u00ca?", "\u00ca\u0304?", "\u00ea" + rnd.choice(TRANSLITERATED)])
        b = s.encode() + (rnd.choice(INVALID_UTF8) if rnd.random() < 0.2 else b"")
        items.append((near_a_cut(rnd), b))
    return put_near(utf8_text(rnd, rnd.choice([100, 5000, READ + 300]), rnd.random() < 0.5), False, items)


def a15a_beside_invalid(rnd, reverse):
    """Real A15A codes (U+FFFD) beside invalid Big5 bytes."""
    items = []
    for _ in range(rnd.randint(1, 40)):
        part = rnd.choice(INVALID_BIG5)
        items.append((near_a_cut(rnd), rnd.choice([b"\xa1\x5a", b"\xa1\x5a" + part, part + b"\xa1\x5a", part,
                                                   b"\xa1", b"\xa1\xa1\x5a", b"\xa1\x5a\xa1"])))
    return put_near(big5_text(rnd, rnd.choice([100, 5000, READ + 300, 2 * READ])), True, items)


def letters_near_cuts(rnd, reverse):
    """Ê and ê with and without marks near the cuts, in text with or
    without bytes below 0x40; the composed codes in Big5."""
    if reverse:
        n = rnd.choice([READ, 2 * READ])
        at = near_a_cut(rnd)
        return put_near(big5_text(rnd, n), True,
                        [(at + d, rnd.choice(BIG5_PAIRS)) for d in range(rnd.randint(1, 6))])
    n = rnd.choice([READ, 2 * READ, 3 * READ + 100])
    if rnd.random() < 0.5:
        text = utf8_text(rnd, n, True)
    else:
        unit = rnd.choice(["\u00ca\u0304\u00ea\u030c", "中文", "\u00ca\u030c\u00ea\u0304中"]).encode()
        text = unit * (n // len(unit) + 1)
    items = []
    for _ in range(rnd.randint(1, 8)):
        after = rnd.choice(["", rnd.choice(MARKS), rnd.choice(MARKS) * 2, "😀", "?", "€", "\n"])
        b = (rnd.choice(LETTERS) * rnd.randint(1, 3) + after).encode()
        b += rnd.choice(INVALID_UTF8) if rnd.random() < 0.2 else b""
        items.append((near_a_cut(rnd), b[:-1] if rnd.random() < 0.2 else b))
    return put_near(text, False, items)


def invalid_runs(rnd, reverse):
    """Long runs of invalid parts of every kind, a few characters between
    or none (a whole read of parts)."""
    pool = INVALID_BIG5 if reverse else INVALID_UTF8
    between = [b"", b"A", b"\n"] + ([b"\xa4\xa4"] if reverse else ["中".encode(), "€".encode(), "\u00ca".encode()])
    if rnd.random() < 0.3:
        pool, between = [rnd.choice(pool)], [b""]
    out = bytearray()
    n = rnd.choice([50, 2000, READ + 100, 3 * READ])
    while len(out) < n:
        part = rnd.choice(pool) if rnd.random() < 0.8 else rnd.randbytes(rnd.randint(1, 3))
        out += part * rnd.randint(1, 50) + rnd.choice(between)
    return bytes(out)


# Each kind of aimed input, and the direction it is for (None: either).
AIMED = {"escapes": (escapes_near_cuts, None), "question_marks": (marks_beside_losses, False),
         "a15a": (a15a_beside_invalid, True), "letters": (letters_near_cuts, None),
         "invalid_runs": (invalid_runs, None)}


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
    if kind in AIMED:
        return AIMED[kind][0](rnd, reverse)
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


def named(text, names):
    for name in names:
        text = text.replace(name.encode(), b"NAME")
    return text.replace(b"(standard input)", b"NAME")


def trickled(cmd, data, rnd):
    """cmd reading data from a pipe written in small pieces, with pauses."""
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    cuts, at = [], 0
    while at < len(data):
        n = rnd.choice([1, 2, 3, 7, 64, 100, 1000, 4096, 20000, 65536])
        cuts.append((at, at + n, rnd.random() < 0.05))
        at += n

    def write():
        try:
            for a, b, pause in cuts:
                p.stdin.write(data[a:b])
                p.stdin.flush()
                if pause:
                    time.sleep(0.002)
            p.stdin.close()
        except BrokenPipeError:
            pass

    out = []
    threads = [threading.Thread(target=write), threading.Thread(target=lambda: out.append(p.stdout.read()))]
    for t in threads:
        t.start()
    err = p.stderr.read()
    for t in threads:
        t.join()
    return p.wait(), out[0], err


def in_batch(binary, args, path, via):
    """The output file and messages of a batch of the one input."""
    tree = os.path.join(WORK, f"batch{os.getpid()}")  # runs side by side do not share it
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(os.path.join(tree, "in"))
    name = os.path.join(tree, "in", "input.txt")
    shutil.copy(path, name)
    if via == "outdir":
        p = subprocess.run([binary] + args + ["-r", "--output-dir", os.path.join(tree, "out"),
                                              os.path.join(tree, "in")], capture_output=True)
        written = os.path.join(tree, "out", "input.txt")
    else:
        p = subprocess.run([binary] + args + ["--in-place", name], capture_output=True)
        written = name
    return p.returncode, read(written) if os.path.exists(written) else b"(none)", named(p.stderr, [name])


def run(binary, args, data, path, via, rnd):
    """Status, output and messages of binary on the input by one way of
    reading it."""
    if via in ("outdir", "inplace"):
        return in_batch(binary, args, path, via)
    jobs = ["-j", "4"] if via == "pieces" else ["-j", "1"]
    if via in ("file", "pieces"):
        p = subprocess.run([binary] + jobs + args + [path], capture_output=True)
        status, out, err = p.returncode, p.stdout, p.stderr
    elif via == "stdin":
        with open(path, "rb") as f:
            p = subprocess.run([binary] + args, stdin=f, capture_output=True)
        status, out, err = p.returncode, p.stdout, p.stderr
    elif via == "pipe":
        p = subprocess.run([binary] + args, input=data, capture_output=True)
        status, out, err = p.returncode, p.stdout, p.stderr
    else:
        status, out, err = trickled([binary] + args, data, rnd)
    return status, named(out, [path]), named(err, [path])


VIAS = ["file", "pipe", "trickle", "stdin", "outdir", "inplace", "pieces"]


def miscounts(result, size, via):
    """Whether a run says it wrote other than it did, or, where it stopped
    nowhere, that it read fewer or more bytes than the input has (the
    summary of -v, the place of a character cut off at the end): both
    builds may share such a fault."""
    status, out, err = result
    written = re.search(rb"bytes in, (\d+) bytes out", err)
    # A batch's file is what was kept, which may be the old text.
    if written is not None and via not in ("outdir", "inplace") and int(written.group(1)) != len(out):
        return True
    if b"cannot convert" in err or b"NUL" in err:
        return False
    counted = re.search(rb"(\d+) bytes in, ", err)
    if counted is not None and int(counted.group(1)) != size:
        return True
    # A character cut off by the end of the input ends where it does.
    cut = re.search(rb"incomplete character at end of input \(bytes ([0-9A-F ]+) at byte (\d+)\)", err)
    return cut is not None and int(cut.group(2)) + len(cut.group(1).split()) != size


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--cases", type=int, default=200)
    ap.add_argument("--vias", default=",".join(VIAS), help="ways for NEW to read the input")
    ap.add_argument("--kinds", default=",".join(["random", "mixed", "corpus"] + list(AIMED)))
    ap.add_argument("--big", type=float, default=0.0, help="share of inputs made larger than 8 MiB")
    a = ap.parse_args()
    os.makedirs(WORK, exist_ok=True)
    rnd = random.Random(a.seed)
    texts, big5 = sources()
    path = os.path.join(WORK, f"input{a.seed}.bin")
    vias, kinds = a.vias.split(","), a.kinds.split(",")
    differences = 0
    for case in range(a.cases):
        kind = rnd.choice(kinds)
        fixed = AIMED[kind][1] if kind in AIMED else None
        reverse = fixed if fixed is not None else rnd.random() < 0.4
        data = make_input(rnd, kind, reverse, texts, big5)
        if rnd.random() < a.big:
            data = (data + b"\n") * ((9 << 20) // (len(data) + 1) + 1)
        args = (REVERSE if reverse else []) + rnd.choice(MODES)
        via = rnd.choice(vias)
        if via in ("outdir", "inplace") and ("--check" in args or "--string" in args):
            via = "file"
        with open(path, "wb") as f:
            f.write(data)
        # Batches write files of their own: both builds go that way.
        old = run(a.old, args, data, path, via if via in ("outdir", "inplace") else "file", rnd)
        new = run(a.new, args, data, path, via, rnd)
        if old == new and not miscounts(new, len(data), via):
            continue
        differences += 1
        kept = os.path.join(WORK, f"differs{a.seed}_{case}.bin")
        with open(kept, "wb") as f:
            f.write(data)
        print(f"case {case}: {kind}, {len(data)} bytes, NEW by {via}, {' '.join(args)}: {kept}", flush=True)
        for name, r in (("old", old), ("new", new)):
            print(f"  {name}: status {r[0]}, {len(r[1])} bytes out, {r[2][:300]!r}")
    shutil.rmtree(os.path.join(WORK, f"batch{os.getpid()}"), ignore_errors=True)
    print(f"seed {a.seed}: {a.cases} cases, {differences} differing", flush=True)
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
