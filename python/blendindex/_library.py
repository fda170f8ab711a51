"""Finding and loading libblendindex.so."""

import ctypes
import os
from pathlib import Path

LIBRARY_NAMES = ("libblendindex.so.0", "libblendindex.so")
ENVIRONMENT_VARIABLE = "BLENDINDEX_LIBRARY"

_PACKAGE_DIR = Path(__file__).resolve().parent
# python/blendindex/ inside a source checkout whose default build tree is build/.
_BUILD_TREE_DIR = _PACKAGE_DIR.parent.parent / "build" / "src"


class LibraryNotFoundError(OSError):
    """No usable libblendindex.so was found; the message lists every place that was tried."""


def candidate_paths(environ=None, package_dir=_PACKAGE_DIR, build_tree_dir=_BUILD_TREE_DIR):
    """The places to try, in order, as (description, path or bare name) pairs.

    An explicit BLENDINDEX_LIBRARY is the only candidate when set, so that a wrong path is an error
    rather than a silent fall-back to some other copy of the library.
    """
    environ = os.environ if environ is None else environ
    explicit = environ.get(ENVIRONMENT_VARIABLE)
    if explicit:
        return [(ENVIRONMENT_VARIABLE, explicit)]
    places = [("beside the package", str(Path(package_dir) / name)) for name in LIBRARY_NAMES]
    places += [("in the build tree", str(Path(build_tree_dir) / name)) for name in LIBRARY_NAMES]
    places += [("on the loader path", name) for name in LIBRARY_NAMES]
    return places


def find_library(environ=None, package_dir=_PACKAGE_DIR, build_tree_dir=_BUILD_TREE_DIR):
    """Loads the first candidate that exists and exports `sample`, and returns its ctypes handle."""
    tried = []
    for where, path in candidate_paths(environ, package_dir, build_tree_dir):
        is_bare_name = os.sep not in path
        if not is_bare_name and not os.path.exists(path):
            tried.append(f"  {where}: {path} (no such file)")
            continue
        try:
            library = ctypes.CDLL(path)
            function = library.sample
        except (OSError, AttributeError) as error:
            tried.append(f"  {where}: {path} ({error})")
            continue
        function.argtypes = [
            ctypes.POINTER(ctypes.c_uint64),
            ctypes.c_size_t,
            ctypes.c_char_p,
            ctypes.c_size_t,
        ]
        function.restype = None
        return library
    raise LibraryNotFoundError(
        "cannot load libblendindex; set BLENDINDEX_LIBRARY to its path. Tried:\n" + "\n".join(tried)
    )


_loaded = None


def library():
    """The library, loaded on first use."""
    global _loaded
    if _loaded is None:
        _loaded = find_library()
    return _loaded
