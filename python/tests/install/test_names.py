"""Every spelling of the codec's name, in any case, finds it, both through
the start-up hook and after `import hkconv` with the hook turned off;
Python's own big5hkscs (the 2004 edition) keeps its names."""

import json
import unittest

from installs import environment, python_json, temporary_folder, venv_with_wheel

OURS = ["big5hkscs2008", "big5-hkscs2008", "big5hkscs-2008", "big5-hkscs-2008",
        "big5-hkscs:2008", "big5_hkscs_2008", "hkscs2008", "hkscs-2008", "hkscs_2008"]
PYTHONS = ["big5hkscs", "big5-hkscs", "big5_hkscs", "hkscs", "BIG5-HKSCS", "Big5HKSCS"]
NOBODYS = ["big5hkscs2004", "big5-hkscs:2004", "hkscs2009", "big5-2008", "big5hkscs20080",
           "hkscs:2008x"]


def cases(name):
    return {name, name.upper(), name.title(), name.swapcase().title().swapcase()}


# For each name: the codec found (or None) and whether it encodes U+3875,
# which the 2008 edition added.
LOOK_UP = """
import codecs, json, sys
if sys.argv[1] == "import":
    import hkconv
def found(name):
    try:
        info = codecs.lookup(name)
    except LookupError:
        return None
    try:
        return [info.name, info.encode("\\u3875")[0].hex()]
    except UnicodeEncodeError:
        return [info.name, None]
print(json.dumps({name: found(name) for name in json.loads(sys.argv[2])}))
"""


class Names(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = temporary_folder(cls.addClassCleanup)
        cls.python = venv_with_wheel(cls.work / "venv")

    def look_up(self, names, how):
        env = environment(HKCONV_NO_STARTUP="1") if how == "import" else environment()
        return python_json(self.python, LOOK_UP, self.work, env, [how, json.dumps(sorted(names))])

    def check(self, spellings, expected):
        names = set().union(*map(cases, spellings))
        for how in ("start-up hook", "import"):
            found = self.look_up(names, how)
            for name in sorted(names):
                with self.subTest(how=how, name=name):
                    self.assertEqual(found[name], expected)

    def test_every_spelling_in_any_case_is_ours(self):
        self.check(OURS, ["big5hkscs2008", "877a"])

    def test_pythons_names_stay_the_2004_edition(self):
        self.check(PYTHONS, ["big5hkscs", None])

    def test_names_of_other_editions_are_nobodys(self):
        self.check(NOBODYS, None)


if __name__ == "__main__":
    unittest.main()
