"""What the installation tests share: a copy of the sources to build from,
virtual environments, and programs run in them as processes, with nothing
from the build tree on their path. Every process is offline: pip looks at no
index, only at the files it is given.

The tests run in the interpreter the package is built for; ctest gives them
the build's folders in the environment (see python/CMakeLists.txt):
HKCONV_WHEEL_DIR, where python_install_wheel leaves the wheel for the others,
HKCONV_BUILD_DIR, HKCONV_CMAKE and HKCONV_CPACK, the build and its tools, and
HKCONV_COMMAND, the hkconv command of the build.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
# The conversions every installed package is checked with: the sample text
# and its BIG5-HKSCS form, which the command's tests hold as well.
SAMPLE_TEXT = ROOT / "examples" / "sample.txt"
SAMPLE_BIG5 = ROOT / "tests" / "data" / "sample.big5"

# What a work tree holds besides the sources: builds, downloads, fuzzing
# runs, and what building the package leaves in python/.
_NOT_SOURCES = {".git", "build", "bench/corpora", "fuzz/work", "python/build", "python/dist"}


def environment(**extra):
    """The caller's environment without what would bring in another copy of
    the package or turn its start-up hook off, and with pip offline."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "HKCONV_NO_STARTUP",
                        "VIRTUAL_ENV")}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONNOUSERSITE="1")
    env.update(extra)
    return env


def run(args, cwd=None, env=None, check=True):
    """Runs a process, its output captured; a failure shows that output."""
    done = subprocess.run([str(a) for a in args], cwd=cwd, env=env or environment(),
                          capture_output=True)
    if check and done.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, args))} exited {done.returncode}:\n"
                             f"{done.stdout.decode(errors='replace')}"
                             f"{done.stderr.decode(errors='replace')}")
    return done


def temporary_folder(add_cleanup):
    """A new folder, removed by the cleanup that `add_cleanup` (a test's
    addCleanup or a test class's addClassCleanup) registers."""
    folder = tempfile.mkdtemp(prefix="hkconv-install-")
    add_cleanup(shutil.rmtree, folder, True)
    return Path(folder)


def copy_sources(to):
    """The project's sources, copied so that building them writes nothing
    into the work tree and two builds do not meet."""
    def ignore(folder, names):
        here = Path(folder).relative_to(ROOT)
        return [n for n in names if (here / n).as_posix() in _NOT_SOURCES
                or n == "__pycache__" or n.endswith(".egg-info")]
    shutil.copytree(ROOT, to, ignore=ignore, symlinks=True)
    return to


def make_venv(folder, system_site_packages=False, with_pip=True):
    """A virtual environment of this interpreter; its python."""
    args = [sys.executable, "-m", "venv", folder]
    if system_site_packages:
        args.append("--system-site-packages")
    if not with_pip:
        args.append("--without-pip")
    run(args)
    return Path(folder) / "bin" / "python"


def the_wheel():
    """The wheel that python_wheel built."""
    wheels = sorted(Path(os.environ["HKCONV_WHEEL_DIR"]).glob("hkconv-*.whl"))
    if len(wheels) != 1:
        raise AssertionError(f"expected one wheel in {os.environ['HKCONV_WHEEL_DIR']}, "
                             f"found {[w.name for w in wheels]}")
    return wheels[0]


def venv_with_wheel(folder, system_site_packages=False):
    """A virtual environment with the wheel installed, by this interpreter's
    pip (a venv of its own would only take longer to make)."""
    python = make_venv(folder, system_site_packages, with_pip=False)
    run([sys.executable, "-m", "pip", "--python", python, "install", "--no-deps", the_wheel()])
    return python


def python_json(python, code, cwd=None, env=None, args=()):
    """The value that `code` prints as JSON, run by `python` with `args`."""
    return json.loads(run([python, "-c", code, *args], cwd=cwd, env=env).stdout)


# Converts the sample both ways and says where the package and every
# conversion module it loaded lie. The codec is used before the program
# imports hkconv: what makes it known is the interpreter's start-up hook (or
# a prelude run before).
_CHECK = r"""
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
big5 = text.encode("big5hkscs2008", "replace")
expected = open(sys.argv[2], "rb").read()
import hkconv
print(json.dumps({
    "encoded": big5 == expected,
    "decoded": expected.decode("big5hkscs2008") == text.replace("\u20ac", "?"),
    "package": hkconv.__file__,
    "loaded": sorted({line.split()[-1] for line in open("/proc/self/maps")
                      if line.rstrip().endswith((".so", ".so.1"))
                      and ("%" in line or "glyphswap" in line or "_hkconv" in line)}),
}))
"""


class InstalledPackage(unittest.TestCase):
    """Checks of a package as installed for `python`."""

    def check_converts(self, python, cwd, env=None, prelude="", flags=()):
        """The package that `python` finds (after running `prelude`)
        converts the sample both ways, with the extension, the modules and
        the transliteration library loaded from inside the package folder."""
        done = run([python, *flags, "-c", prelude + _CHECK, SAMPLE_TEXT, SAMPLE_BIG5], cwd=cwd,
                   env=env)
        result = json.loads(done.stdout)
        self.assertTrue(result["encoded"], "the sample does not encode as the command does")
        self.assertTrue(result["decoded"], "the sample does not decode back")
        package = Path(result["package"]).parent
        loaded = [Path(p) for p in result["loaded"]]
        names = {p.name for p in loaded if not p.name.startswith("_hkconv.")}
        self.assertEqual(names, {"BIG5-HKSCS2008%UTF-8.so", "UTF-8%BIG5-HKSCS2008.so",
                                 "glyphswap.so.1"}, loaded)
        self.assertEqual(len(loaded), 4, loaded)
        for path in loaded:
            self.assertTrue(path.is_relative_to(package), f"{path} is not inside {package}")
        return package
