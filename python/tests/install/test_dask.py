"""Dask reads a folder of BIG5-HKSCS files with the codec on a local
cluster of two worker processes and writes them as UTF-8, the same text as
the hkconv command makes of them. Neither the program nor its tasks import
hkconv: the workers run the interpreter of the virtual environment the
wheel is installed in, whose start-up hook registers the codec in each."""

import os
import unittest
from pathlib import Path

from installs import SAMPLE_BIG5, python_json, run, temporary_folder, venv_with_wheel

FILES = 6
# Lines that every file holds besides the sample's: the four compositions,
# each one code, and characters the 2008 edition added.
EXTRA_LINES = [bytes.fromhex("8862 8864 88a3 88a5"), bytes.fromhex("877a 877b 877c 877d 877e")]

CONVERT = r"""
import json, os, sys
import dask.bag
from dask.distributed import Client, LocalCluster

source, target = sys.argv[1:3]
if __name__ == "__main__":
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        workers = client.run(lambda: (os.getpid(), sys.executable))
        files = sorted(os.path.join(source, name) for name in os.listdir(source))
        lines = dask.bag.read_text(files, encoding="big5hkscs2008", blocksize=4096)
        # Lines keep their line end, which to_textfiles writes between them.
        lines.map(lambda line: line.removesuffix("\n")).to_textfiles(
            os.path.join(target, "*.txt"), encoding="utf-8", last_endline=True)
        main = "hkconv" in sys.modules
        found = client.run(lambda: __import__("codecs").lookup("big5hkscs2008").name)
        print(json.dumps({"workers": list(workers.values()), "found": list(found.values()),
                          "partitions": lines.npartitions, "main": main}))
"""


def big5_file(rotation):
    """The sample's lines, rotated and repeated, and the extra lines."""
    lines = SAMPLE_BIG5.read_bytes().split(b"\n")
    lines = lines[rotation:] + lines[:rotation] + EXTRA_LINES
    return b"\n".join(lines * 20) + b"\n"


class DaskCluster(unittest.TestCase):
    def test_cluster_converts_the_folder_as_the_command_does(self):
        work = temporary_folder(self.addCleanup)
        python = venv_with_wheel(work / "venv", system_site_packages=True)
        source, target = work / "big5", work / "utf-8"
        source.mkdir()
        target.mkdir()
        for i in range(FILES):
            (source / f"{i}.txt").write_bytes(big5_file(i))

        run_info = python_json(python, CONVERT, work, args=[source, target])

        pids = {pid for pid, _ in run_info["workers"]}
        self.assertEqual(len(pids), 2, run_info)
        self.assertNotIn(os.getpid(), pids)
        for _, executable in run_info["workers"]:
            self.assertEqual(Path(executable), python)
        self.assertEqual(run_info["found"], ["big5hkscs2008"] * 2)
        self.assertFalse(run_info["main"], "the program itself loaded the codec")
        self.assertGreater(run_info["partitions"], FILES)

        written = sorted(target.glob("*.txt"), key=lambda p: int(p.stem))
        self.assertEqual(len(written), run_info["partitions"])
        expected = run([os.environ["HKCONV_COMMAND"], "-f", "BIG5-HKSCS2008", "-t", "UTF-8",
                        *sorted(source.iterdir(), key=lambda p: int(p.stem))]).stdout
        self.assertEqual(b"".join(p.read_bytes() for p in written), expected)


if __name__ == "__main__":
    unittest.main()
