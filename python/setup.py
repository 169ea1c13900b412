"""Builds the hkconv package for the interpreter that runs this file: CMake
configures the whole project (without its tests and benchmark) in the
setuptools build folder and builds the extension with the two conversion
modules and the transliteration library, laid out in python/hkconv/ of that
build as the package is installed; they are copied from there into the
package. The pure-Python files and the start-up hook come from this folder.
Needs cmake and a C++20 compiler; ninja is used when present.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
STARTUP_HOOK = "hkconv.pth"
# The wheel package as Debian keeps it for virtual environments
# (python3-wheel-whl).
DEBIAN_WHEEL = "/usr/share/python-wheels/wheel-*.whl"


def project_version():
    top = ROOT / "CMakeLists.txt"
    if not top.exists():
        # As in a source distribution, which holds python/ alone.
        sys.exit(f"setup.py: no {top}: the package builds from the hkconv sources, with "
                 "python/ in them (python3 -m build --wheel python)")
    text = top.read_text(encoding="utf-8")
    return re.search(r"project\(hkconv VERSION ([0-9.]+)", text).group(1)


def build_jobs():
    return os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)


def wheel_command():
    """The bdist_wheel command. Debian 12's setuptools makes wheels with the
    wheel package, which a new virtual environment lacks (python3 -m venv
    installs pip and setuptools only): there Debian's own copy serves, read
    from its wheel file, so that pip install --no-build-isolation works in
    such an environment as it is."""
    try:
        from wheel.bdist_wheel import bdist_wheel
    except ImportError:
        copies = sorted(glob.glob(DEBIAN_WHEEL))
        if not copies:
            return {}
        sys.path.append(copies[-1])
        from wheel.bdist_wheel import bdist_wheel
    return {"bdist_wheel": bdist_wheel}


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DHKCONV_BUILD_TESTS=OFF", "-DHKCONV_BUILD_BENCH=OFF",
                     f"-DHKCONV_PYTHON={sys.executable}"]
        if shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "hkconv_python",
                        "--parallel", build_jobs()], check=True)

        built = build / "python" / "hkconv"
        target = Path(self.get_ext_fullpath(ext.name))
        if not (built / target.name).exists():
            sys.exit(f"setup.py: CMake built no {target.name} in {built} for {sys.executable}")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built / target.name, target)
        shutil.copytree(built / "modules", target.parent / "modules", dirs_exist_ok=True)


class BuildWithHook(build_py):
    """The .pth file goes to the top of the installed tree, beside the package."""

    def run(self):
        super().run()
        self.copy_file(str(HERE / STARTUP_HOOK), os.path.join(self.build_lib, STARTUP_HOOK))


setup(
    version=project_version(),
    packages=["hkconv"],
    py_modules=["hkconv_startup"],
    ext_modules=[Extension("hkconv._hkconv", sources=[])],
    cmdclass={"build_ext": CMakeBuild, "build_py": BuildWithHook, **wheel_command()},
    zip_safe=False,
)
