"""vantle: finite-element structural and acoustic analysis on NGSolve."""
import importlib.machinery as _machinery
import importlib.util as _util
import os as _os
import sys as _sys
from importlib import metadata as _metadata


def _compiled(folder):
    """Whether vantle's C++ modules are built in this package folder."""
    return any(_os.path.isfile(_os.path.join(folder, "enums" + suffix))
               for suffix in _machinery.EXTENSION_SUFFIXES)


def _installed_elsewhere(here):
    """The folder of a built vantle on the import path other than `here`, or None."""
    for entry in _sys.path:
        folder = _os.path.join(_os.path.abspath(entry or _os.curdir), "vantle")
        if (_os.path.realpath(folder) != _os.path.realpath(here)
                and _os.path.isfile(_os.path.join(folder, "__init__.py")) and _compiled(folder)):
            return folder
    return None


# The source tree put first on the import path (PYTHONPATH=src) holds the modules only after an
# in-tree build; without one it would hide the installed package behind a tree of empty folders.
# Then the installed package is the one imported, or, where there is none, one line says why not.
_here = _os.path.dirname(_os.path.abspath(__file__))
if not _compiled(_here):
    _other = _installed_elsewhere(_here)
    if _other is None:
        raise ImportError(f"vantle's C++ modules are not built in {_here}: scripts/dev-build "
                          "builds them there (or install vantle and leave this folder off the "
                          "import path)")
    _spec = _util.spec_from_file_location(__name__, _os.path.join(_other, "__init__.py"),
                                          submodule_search_locations=[_other])
    _module = _util.module_from_spec(_spec)
    _sys.modules[__name__] = _module  # the import system hands out what stands here at the end
    _spec.loader.exec_module(_module)
else:
    try:
        __version__ = _metadata.version("vantle")
    except _metadata.PackageNotFoundError:  # a source tree that was never installed
        __version__ = "0+unknown"
del _compiled, _installed_elsewhere, _here, _machinery, _util, _os, _sys
