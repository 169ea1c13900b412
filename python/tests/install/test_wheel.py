"""python3 -m build --no-isolation --wheel makes a wheel of the package
from the sources, which installs into another virtual environment and works
there. The wheel is left in HKCONV_WHEEL_DIR for the tests that install it.
"""

import os
import shutil
import sys
import sysconfig
import unittest
import zipfile
from pathlib import Path

from installs import InstalledPackage, copy_sources, make_venv, run, temporary_folder


class Wheel(InstalledPackage):
    @classmethod
    def setUpClass(cls):
        cls.work = temporary_folder(cls.addClassCleanup)
        sources = copy_sources(cls.work / "hkconv")
        out = Path(os.environ["HKCONV_WHEEL_DIR"])
        shutil.rmtree(out, ignore_errors=True)
        run([sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir", out,
             sources / "python"])
        cls.wheel, = out.glob("hkconv-*.whl")

    def test_wheel_is_for_this_interpreter_and_platform(self):
        tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
        platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
        self.assertTrue(self.wheel.name.endswith(f"-{tag}-{tag}-{platform}.whl"), self.wheel.name)

    def test_wheel_holds_the_package_its_modules_and_the_start_up_hook(self):
        names = set(zipfile.ZipFile(self.wheel).namelist())
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        expected = {"hkconv.pth", "hkconv_startup.py", "hkconv/__init__.py", "hkconv/_names.py",
                    f"hkconv/_hkconv{suffix}", "hkconv/modules/UTF-8%BIG5-HKSCS2008.so",
                    "hkconv/modules/BIG5-HKSCS2008%UTF-8.so", "hkconv/modules/glyphswap.so.1"}
        self.assertEqual({n for n in names if ".dist-info/" not in n}, expected)

    def test_wheel_installs_into_another_venv_and_converts_there(self):
        venv = temporary_folder(self.addCleanup)
        python = make_venv(venv / "venv")
        run([python, "-m", "pip", "install", self.wheel])
        package = self.check_converts(python, cwd=venv)
        self.assertTrue(package.is_relative_to(venv / "venv"), package)


if __name__ == "__main__":
    unittest.main()
