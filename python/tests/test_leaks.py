"""No memory kept over a million small calls: neither Python objects
(tracemalloc) nor the extension's and the modules' own allocations (the
process's resident size)."""

import resource
import tracemalloc
import unittest

import leak_workload

MILLION = 1_000_000


def resident_kib():
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * resource.getpagesize() // 1024


class Leaks(unittest.TestCase):
    def test_a_million_small_calls(self):
        leak_workload.run(20_000)  # caches, interned names, the shared converters
        rss_before = resident_kib()
        tracemalloc.start()
        before = tracemalloc.take_snapshot()
        leak_workload.run(MILLION)
        after = tracemalloc.take_snapshot()
        tracemalloc.stop()
        grown = sum(s.size_diff for s in after.compare_to(before, "filename"))
        # A leak of one byte a call would be a megabyte.
        self.assertLess(grown, 64 * 1024, after.compare_to(before, "lineno")[:5])
        self.assertLess(resident_kib() - rss_before, 4 * 1024)


if __name__ == "__main__":
    unittest.main()
