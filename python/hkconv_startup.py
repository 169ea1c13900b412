"""Registers the big5hkscs2008 codec of the hkconv package when the
interpreter starts, imported by hkconv.pth beside it: open(), str.encode,
bytes.decode and source files that declare the encoding find the codec in
programs that never import hkconv.

Start-up stays cheap: only a search function is registered here, importing
nothing the interpreter has not loaded already. Python asks it only for
names that its own codecs lack: the first such look-up reads the codec's
names, and the first of the codec's own loads the package with its
conversion modules. Both are taken from this file's own folder, never from
elsewhere on sys.path, so that a file named hkconv.py in the current
directory cannot stand in for them.

HKCONV_NO_STARTUP set to anything but an empty string leaves the codec
unregistered until the program imports hkconv itself.
"""

import _thread
import codecs
import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
_PACKAGE = os.path.join(_HERE, "hkconv")
# Threads looking the codec up for the first time at once: one loads the
# package, the others wait for it rather than find it half made in
# sys.modules.
_loading = _thread.RLock()


def _load(name, path):
    """The module `name` from the file `path`, made and kept in sys.modules."""
    import importlib.util

    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    return module


def _module(name, file):
    with _loading:
        return sys.modules.get(name) or _load(name, os.path.join(_PACKAGE, file))


def _search(name):
    if not _module("hkconv._names", "_names.py").is_ours(name):
        return None
    return _module("hkconv", "__init__.py").getregentry()


if not os.environ.get("HKCONV_NO_STARTUP"):
    codecs.register(_search)
