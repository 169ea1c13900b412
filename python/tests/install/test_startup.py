"""The installed package's start-up hook makes the codec known to programs
that never import hkconv: in open(), in a source file's coding declaration
and on the standard streams. It loads the package only when one of the
codec's names is looked up, only the package beside it, and
HKCONV_NO_STARTUP turns it off."""

import json
import unittest

from installs import environment, python_json, run, temporary_folder, venv_with_wheel

TEXT = "香港增補字符集 Ê̄ ê̌ 𧘇 㡵"
# TEXT in BIG5-HKSCS:2008: the two compositions are one code each, and
# U+3875 is one of the characters the 2008 edition added.
BIG5 = bytes.fromhex("adbbb4e4bc57b8c9a672b2c5b6b0 20 8862 20 88a5 20 c8a4 20 877a")

OPEN_WITHOUT_IMPORT = f"""
import json, sys
before = "hkconv" in sys.modules
with open("text", "w", encoding="big5hkscs2008") as f:
    f.write({TEXT!r})
written = open("text", "rb").read().hex()
read = open("text", encoding="big5hkscs2008").read()
print(json.dumps([before, written, read, sys.modules["hkconv"].__file__]))
"""

# Threads that all look the codec up for the first time at once, each under
# another spelling, so that each asks the search function.
FIRST_USE_IN_THREADS = """
import json, threading
names = ["big5hkscs2008", "big5-hkscs2008", "big5hkscs-2008", "big5-hkscs-2008",
         "big5-hkscs:2008", "hkscs2008", "hkscs-2008", "hkscs_2008"]
start = threading.Barrier(len(names))
results = {}
def convert(name):
    start.wait()
    try:
        results[name] = "\u9999".encode(name).hex()
    except Exception as error:
        results[name] = repr(error)
threads = [threading.Thread(target=convert, args=(name,)) for name in names]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(json.dumps(sorted(set(results.values()))))
"""


class StartUpHook(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = temporary_folder(cls.addClassCleanup)
        cls.python = venv_with_wheel(cls.work / "venv")
        cls.site, = (cls.work / "venv" / "lib").glob("python3*/site-packages")

    def setUp(self):
        self.cwd = temporary_folder(self.addCleanup)

    def check_open(self, env=None):
        before, written, read, package = python_json(self.python, OPEN_WITHOUT_IMPORT,
                                                     self.cwd, env)
        self.assertFalse(before, "the hook loaded the package before its codec was asked for")
        self.assertEqual(bytes.fromhex(written), BIG5)
        self.assertEqual(read, TEXT)
        self.assertEqual(package, str(self.site / "hkconv" / "__init__.py"))

    def test_open_takes_the_codec_in_a_program_that_never_imports_it(self):
        self.check_open()

    def test_threads_using_the_codec_first_at_once_all_get_it(self):
        for _ in range(3):
            self.assertEqual(python_json(self.python, FIRST_USE_IN_THREADS, self.cwd), ["adbb"])

    def test_source_file_declares_its_encoding(self):
        script = self.cwd / "script.py"
        script.write_bytes(b"# -*- coding: big5hkscs2008 -*-\n"
                           b"import json\nprint(json.dumps('" + BIG5 + b"'))\n")
        self.assertEqual(json.loads(run([self.python, script], self.cwd).stdout), TEXT)

    def test_standard_output_takes_the_codec(self):
        code = f"import sys; sys.stdout.reconfigure(encoding='big5hkscs2008'); print({TEXT!r})"
        self.assertEqual(run([self.python, "-c", code], self.cwd).stdout, BIG5 + b"\n")

    def test_modules_of_the_same_names_in_the_current_folder_are_not_loaded(self):
        marker = self.cwd / "loaded"
        (self.cwd / "hkconv.py").write_text(f"open({str(marker)!r}, 'w')\nraise SystemExit(3)\n")
        (self.cwd / "hkconv").mkdir()
        (self.cwd / "hkconv" / "_names.py").write_text("raise SystemExit(4)\n")
        (self.cwd / "hkconv_startup.py").write_text("raise SystemExit(5)\n")
        self.check_open()
        self.assertFalse(marker.exists())

    def test_hook_turned_off_leaves_the_codec_to_import_hkconv(self):
        env = environment(HKCONV_NO_STARTUP="1")
        code = """
import codecs, json
try:
    codecs.lookup("big5hkscs2008")
    found = True
except LookupError:
    found = False
import hkconv
print(json.dumps([found, codecs.lookup("big5hkscs2008").name]))
"""
        self.assertEqual(python_json(self.python, code, self.cwd, env), [False, "big5hkscs2008"])


if __name__ == "__main__":
    unittest.main()
