"""cmake --install and the Debian packages that cpack makes from the
build: python3-hkconv beside hkconv, for Debian's python3 of the build's
version, holding the package and its start-up hook in that interpreter's
folder; installed under a prefix or unpacked, the hook and the package work
from there. (.ci/run installs both packages with dpkg and removes them
again.)"""

import os
import sys
import sysconfig
import unittest
from pathlib import Path

from installs import InstalledPackage, run, temporary_folder

SITE = Path(f"usr/lib/python{sys.version_info.major}.{sys.version_info.minor}/dist-packages")


def contents(deb):
    """The files and folders in a Debian package, relative to /."""
    listing = run(["dpkg-deb", "--contents", deb]).stdout.decode().splitlines()
    return {Path(line.split()[5].removeprefix("./").rstrip("/")) for line in listing} - {Path("")}


def field(deb, name):
    return run(["dpkg-deb", "--field", deb, name]).stdout.decode().strip()


# -S: the interpreter's own site folders are left out, and the given one is
# processed as the interpreter processes its own, .pth files included.
def site_prelude(folder):
    return f"import site, sys; site.addsitedir({str(folder)!r})\n" \
        "assert 'hkconv_startup' in sys.modules, 'the .pth file did not run'\n"


class CMakeInstall(InstalledPackage):
    def test_installed_hook_and_package_convert_under_any_prefix(self):
        prefix = temporary_folder(self.addCleanup)
        run([os.environ["HKCONV_CMAKE"], "--install", os.environ["HKCONV_BUILD_DIR"],
             "--component", "python", "--prefix", prefix])
        site = prefix / SITE.relative_to("usr")
        package = self.check_converts(sys.executable, cwd=prefix, prelude=site_prelude(site),
                                      flags=["-S"])
        self.assertEqual(package, site / "hkconv")


class DebianPackages(InstalledPackage):
    @classmethod
    def setUpClass(cls):
        cls.work = temporary_folder(cls.addClassCleanup)
        build = Path(os.environ["HKCONV_BUILD_DIR"])
        run([os.environ["HKCONV_CPACK"], "--config", build / "CPackConfig.cmake", "-G", "DEB",
             "-B", cls.work])
        cls.python_deb, = cls.work.glob("python3-hkconv_*.deb")
        cls.hkconv_deb, = cls.work.glob("hkconv_*.deb")

    def test_python_package_is_for_this_version_of_debians_python3(self):
        version = f"{sys.version_info.major}.{sys.version_info.minor}"
        depends = [d.strip() for d in field(self.python_deb, "Depends").split(",")]
        self.assertEqual(depends[:2], [f"python3 (>= {version}~)",
                                       f"python3 (<< {sys.version_info.major}."
                                       f"{sys.version_info.minor + 1})"])
        self.assertFalse([d for d in depends[2:] if d.startswith("python")], depends)
        self.assertEqual(field(self.python_deb, "Version"), field(self.hkconv_deb, "Version"))

    def test_python_package_holds_the_package_and_the_hook_in_pythons_folder(self):
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        files = {SITE / "hkconv.pth", SITE / "hkconv_startup.py",
                 *(SITE / "hkconv" / name for name in
                   ["__init__.py", "_names.py", f"_hkconv{suffix}", "modules/glyphswap.so.1",
                    "modules/UTF-8%BIG5-HKSCS2008.so", "modules/BIG5-HKSCS2008%UTF-8.so"])}
        folders = {parent for path in files for parent in path.parents} - {Path(".")}
        self.assertEqual(contents(self.python_deb), files | folders)

    def test_hkconv_package_holds_nothing_of_python(self):
        python_files = {p for p in contents(self.hkconv_deb) if "python" in str(p)}
        self.assertEqual(python_files, set())

    def test_unpacked_hook_and_package_convert(self):
        root = temporary_folder(self.addCleanup)
        run(["dpkg-deb", "--extract", self.python_deb, root])
        package = self.check_converts(sys.executable, cwd=root, prelude=site_prelude(root / SITE),
                                      flags=["-S"])
        self.assertEqual(package, root / SITE / "hkconv")


if __name__ == "__main__":
    unittest.main()
