"""pip installs the package from the sources into a new virtual
environment as it is, offline, with Debian's setuptools and wheel: the
README's commands."""

import shutil
import sys
import unittest

from installs import InstalledPackage, copy_sources, make_venv, run, temporary_folder


class PipInstallFromSources(InstalledPackage):
    @classmethod
    def setUpClass(cls):
        cls.work = temporary_folder(cls.addClassCleanup)
        cls.sources = copy_sources(cls.work / "hkconv")
        cls.python = make_venv(cls.work / "venv")
        run([cls.python, "-m", "pip", "install", "--no-build-isolation", cls.sources / "python"])

    def test_installed_package_converts_from_inside_the_venv(self):
        package = self.check_converts(self.python, cwd=self.work)
        self.assertTrue(package.is_relative_to(self.work / "venv"), package)

    def test_installed_package_needs_nothing_of_its_build(self):
        shutil.rmtree(self.sources)
        self.check_converts(self.python, cwd=self.work)

    def test_package_folder_works_wherever_it_is_copied(self):
        site = self.check_converts(self.python, cwd=self.work).parent
        elsewhere = temporary_folder(self.addCleanup)
        shutil.copytree(site / "hkconv", elsewhere / "hkconv")
        # -S: an interpreter without the venv's site folder and its hook.
        prelude = f"import sys; sys.path.insert(0, {str(elsewhere)!r}); import hkconv\n"
        package = self.check_converts(sys.executable, cwd=self.work, prelude=prelude, flags=["-S"])
        self.assertEqual(package, elsewhere / "hkconv")


if __name__ == "__main__":
    unittest.main()
