#!/usr/bin/env python3
"""The inputs that bench/run makes for its whole-process cases, the same
bytes every time (fixed seeds, fixed word lists):

  random    100 MB of random bytes, read as UTF-8 forward and as BIG5-HKSCS
            in reverse
  letters   3 MB of French words mixed with Chinese ones, ê in every third
            word: Ê and ê are the letters that may compose with a following
            U+0304 or U+030C
  pairs     3 MB of nothing but the pairs Ê̄ ê̌, each letter with its mark
  clean     the first 3 MB of the hk-mappable corpus, whole lines: the clean
            text the pairs are measured beside
  tree      a tree of small files (see make_tree)

Usage: bench/inputs.py DIR                make the first four in DIR (those
                                          that exist are kept)
       bench/inputs.py tree DIR COUNT MIN MAX
                                          COUNT files of MIN to MAX bytes
"""

import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPORA = os.path.join(HERE, "corpora")

RANDOM_BYTES = 100_000_000
LETTER_BYTES = 3_000_000

# Words of everyday French; those of the first list have no ê.
FRENCH = ("le la les un une des et ou mais dans sur sous avec pour par sans chez "
          "maison jardin ville route soleil pluie matin soir jour nuit livre table "
          "porte ami amie enfant parler manger aller venir voir savoir petit grand "
          "beau belle vieux nouveau rouge vert blanc noir heureux simple place "
          "musique travail histoire marché").split()
FRENCH_E = ("fête tête être même forêt rêve bête crêpe pêche fenêtre tempête "
            "prêt arrêt honnête conquête enquête requête extrême bêtise guêpe "
            "quête chêne évêque intérêt").split()
# Words of Traditional Chinese that every BIG5-HKSCS converter writes.
CHINESE = ("香港 中文 字符 電腦 資料 城市 學校 朋友 時間 天氣 今日 明天 "
           "工作 公司 政府 市民 交通 地鐵 巴士 海港 山頂 茶樓 點心 飲茶 "
           "報紙 新聞 電話 銀行 醫院 圖書館").split()


def cut_at_line(data, size):
    """data cut after the last whole line within size bytes."""
    return data[:data.rfind(b"\n", 0, size) + 1]


def random_bytes(size=RANDOM_BYTES, seed=20):
    return random.Random(seed).randbytes(size)


def letters_text(size=LETTER_BYTES, seed=29):
    """French and Chinese words, twelve a line; every third word has an ê and
    one in two of the others is Chinese."""
    rng = random.Random(seed)
    lines, total, i = [], 0, 0
    while total < size:
        words = []
        for _ in range(12):
            if i % 3 == 2:
                words.append(rng.choice(FRENCH_E))
            else:
                words.append(rng.choice(CHINESE if rng.random() < 0.5 else FRENCH))
            i += 1
        line = (" ".join(words) + "\n").encode()
        lines.append(line)
        total += len(line)
    return cut_at_line(b"".join(lines), size)


def pairs_text(size=LETTER_BYTES):
    """Ê U+0304 ê U+030C over and over, nothing else."""
    pair = "\u00ca\u0304\u00ea\u030c".encode()
    return pair * (size // len(pair))


def clean_text(size=LETTER_BYTES):
    with open(os.path.join(CORPORA, "hk-mappable"), "rb") as f:
        return cut_at_line(f.read(size + 4096), size)


INPUTS = {"random": random_bytes, "letters": letters_text, "pairs": pairs_text,
          "clean": clean_text}


def make_inputs(directory):
    os.makedirs(directory, exist_ok=True)
    for name, make in INPUTS.items():
        path = os.path.join(directory, name)
        if not os.path.exists(path):
            with open(path + ".tmp", "wb") as f:
                f.write(make())
            os.replace(path + ".tmp", path)


def make_tree(directory, count, smallest, largest, seed=10000):
    """count files of smallest to largest bytes in 100 directories, each whole
    lines of hk-mappable from a place of its own, so that glibc converts them
    all. Files start far enough from the corpus's end for 64 KiB."""
    if largest > 65536:
        raise ValueError("files of at most 64 KiB")
    with open(os.path.join(CORPORA, "hk-mappable"), "rb") as f:
        text = f.read()
    rng = random.Random(seed)
    for i in range(count):
        size = rng.randint(smallest, largest)
        start = text.index(b"\n", rng.randrange(len(text) - 70000)) + 1
        piece = text[start:start + size]
        piece = piece[:piece.rindex(b"\n") + 1]
        d = os.path.join(directory, "d%02d" % (i % 100))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%04d.txt" % i), "wb") as f:
            f.write(piece)


def main(argv):
    if len(argv) == 2:
        make_inputs(argv[1])
    elif len(argv) == 6 and argv[1] == "tree":
        make_tree(argv[2], int(argv[3]), int(argv[4]), int(argv[5]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
