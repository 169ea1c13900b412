#!/usr/bin/env python3
"""Python's built-in big5hkscs and hkconv's big5hkscs2008 side by side in one
process: str to bytes and back on the text of a corpus (bench/corpora/hk by
default), whole and as many small strings.

  whole, replace   the corpus text with errors="replace" (the hk text has
                   characters neither codec can write), and the bytes that
                   Python's codec wrote read back by each
  whole, strict    the text without the characters either codec cannot
                   write, the same both ways
  lines, strict    the same text one line a call

Prints the median time of each over the repetitions and the median of the
ratios within each repetition (Python's time over ours: above 1, ours is
faster). Both codecs' outputs are compared first.

The str and UTF-8 transforms around the modules run on the best path the
processor has, named in the first line; --text-path forces another (one of
hkconv._hkconv._text_paths()).

--python-test-text takes instead Python's own test text of its big5hkscs,
dense with Ê and ê and their sequences, repeated to --repeat-to bytes
(10 MB).

--results FILE appends each case to FILE as a tab-separated line for
bench/report.py, named by the text and the case, and by --label (the build).

Usage: python_codec.py [CORPUS | --python-test-text [--repeat-to N]] [--reps N]
                       [--text-path NAME] [--results FILE --label NAME]
(run with the interpreter the package was built for: build/release/python/python)
"""

import argparse
import os
import statistics
import sys
import time

import hkconv
from hkconv import _hkconv

HERE = os.path.dirname(os.path.abspath(__file__))
OURS, PEER = "big5hkscs2008", "big5hkscs"


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def writable_by_both(text):
    """text without the characters that either codec cannot write."""
    unwritable = {c for c in set(text)
                  if not c.encode(OURS, "ignore") or not c.encode(PEER, "ignore")}
    return "".join(c for c in text if c not in unwritable), len(unwritable)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("corpus", nargs="?", default=os.path.join(HERE, "corpora", "hk"))
    parser.add_argument("--python-test-text", action="store_true",
                        help="instead of a corpus, Python's own test text of its big5hkscs "
                             "(test/cjkencodings, Debian's libpython3.X-testsuite), dense with "
                             "the letters that compose, repeated to --repeat-to bytes")
    parser.add_argument("--repeat-to", type=int, default=10_000_000)
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--text-path", choices=_hkconv._text_paths())
    parser.add_argument("--results")
    parser.add_argument("--label", default="hkconv")
    args = parser.parse_args()
    if args.text_path:
        _hkconv._use_text_path(args.text_path)

    source = os.path.basename(args.corpus)
    if args.python_test_text:
        from test import multibytecodec_support
        args.corpus = source = "Python's big5hkscs test text"
        one = multibytecodec_support.load_teststring("big5hkscs")[1].decode("utf-8")
        text = one * max(1, args.repeat_to // len(one.encode("utf-8")))
    else:
        text = open(args.corpus, encoding="utf-8").read()
    common, dropped = writable_by_both(text)
    lines = common.splitlines(keepends=True)
    peer_bytes = text.encode(PEER, "replace")
    common_bytes = common.encode(PEER)
    line_bytes = [line.encode(PEER) for line in lines]

    # The codecs agree on what both write; the full text differs where the
    # editions do (the characters added in 2008 among them).
    if common.encode(OURS) != common_bytes or common_bytes.decode(OURS) != common:
        print("python_codec: the codecs differ on the text both can write", file=sys.stderr)
        return 1

    cases = [
        ("encode, whole, replace", len(text), lambda c: text.encode(c, "replace")),
        ("decode, whole, replace", len(peer_bytes), lambda c: peer_bytes.decode(c, "replace")),
        ("encode, whole, strict", len(common), lambda c: common.encode(c)),
        ("decode, whole, strict", len(common_bytes), lambda c: common_bytes.decode(c)),
        ("encode, lines, strict", len(lines), lambda c: [s.encode(c) for s in lines]),
        ("decode, lines, strict", len(line_bytes), lambda c: [b.decode(c) for b in line_bytes]),
    ]
    print(f"python_codec: {args.corpus}: {len(text)} characters, {len(peer_bytes)} bytes as "
          f"big5hkscs; {dropped} distinct characters that one of the codecs cannot write; "
          f"{len(lines)} lines; median of {args.reps} repetitions after a warm-up; "
          f"text path {_hkconv._text_path()}")
    print(f"{'case':<26}{'items':>10}{PEER + ' ms':>16}{OURS + ' ms':>18}{'ratio':>9}")
    for name, items, call in cases:
        call(PEER), call(OURS)
        peer_times, our_times, ratios = [], [], []
        for _ in range(args.reps):
            p, o = seconds(lambda: call(PEER)), seconds(lambda: call(OURS))
            peer_times.append(p)
            our_times.append(o)
            ratios.append(p / o)
        peer_ms, our_ms = 1000 * statistics.median(peer_times), 1000 * statistics.median(our_times)
        print(f"{name:<26}{items:>10}{peer_ms:>16.1f}{our_ms:>18.1f}"
              f"{statistics.median(ratios):>8.2f}x")
        if args.results:
            with open(args.results, "a", encoding="utf-8") as f:
                f.write(f"python\t{source}: {name}\t{args.label}\t{our_ms:.1f}\tms\t"
                        f"{PEER}={statistics.median(ratios):.3f};{PEER} ms={peer_ms:.1f}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
