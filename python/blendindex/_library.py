"""Finding and loading libblendindex.so."""

import ctypes
import os
from pathlib import Path
from typing import List, Mapping, Optional, Tuple, Union

try:
    from . import _install_info  # type: ignore[attr-defined]
except ImportError:
    _install_info = None

LIBRARY_NAMES = ("libblendindex.so.0", "libblendindex.so")
ENVIRONMENT_VARIABLE = "BLENDINDEX_LIBRARY"

_PACKAGE_DIR = Path(__file__).resolve().parent
if _install_info is None:
    # python/blendindex/ inside a source checkout whose default build tree is build/.
    _INSTALL_LIBRARY_DIR: Optional[Path] = None
    _BUILD_TREE_DIR: Optional[Path] = _PACKAGE_DIR.parent.parent / "build" / "src"
else:
    # An installed package never reaches into a build tree. `cmake --install` records where it put
    # the library, relative to the package so that a moved prefix keeps working; a wheel has the
    # library beside the package and records nothing.
    _BUILD_TREE_DIR = None
    _INSTALL_LIBRARY_DIR = (
        None
        if _install_info.LIBRARY_DIR is None
        else Path(os.path.normpath(_PACKAGE_DIR / _install_info.LIBRARY_DIR))
    )

PathLike = Union[str, os.PathLike]


class LibraryNotFoundError(OSError):
    """No usable libblendindex.so was found; the message lists every place that was tried."""


def candidate_paths(
    environ: Optional[Mapping[str, str]] = None,
    package_dir: PathLike = _PACKAGE_DIR,
    build_tree_dir: Optional[PathLike] = _BUILD_TREE_DIR,
    install_library_dir: Optional[PathLike] = _INSTALL_LIBRARY_DIR,
) -> List[Tuple[str, str]]:
    """The places to try, in order, as (description, path or bare name) pairs.

    An explicit BLENDINDEX_LIBRARY is the only candidate when set, so that a wrong path is an error
    rather than a silent fall-back to some other copy of the library.
    """
    environ = os.environ if environ is None else environ
    explicit = environ.get(ENVIRONMENT_VARIABLE)
    if explicit:
        return [(ENVIRONMENT_VARIABLE, explicit)]
    places = [("beside the package", str(Path(package_dir) / name)) for name in LIBRARY_NAMES]
    if install_library_dir is not None:
        places += [
            ("in the installation", str(Path(install_library_dir) / name)) for name in LIBRARY_NAMES
        ]
    if build_tree_dir is not None:
        places += [
            ("in the build tree", str(Path(build_tree_dir) / name)) for name in LIBRARY_NAMES
        ]
    places += [("on the loader path", name) for name in LIBRARY_NAMES]
    return places


def find_library(
    environ: Optional[Mapping[str, str]] = None,
    package_dir: PathLike = _PACKAGE_DIR,
    build_tree_dir: Optional[PathLike] = _BUILD_TREE_DIR,
    install_library_dir: Optional[PathLike] = _INSTALL_LIBRARY_DIR,
) -> ctypes.CDLL:
    """Loads the first candidate that exists and exports `sample`, and returns its ctypes handle."""
    tried = []
    for where, path in candidate_paths(environ, package_dir, build_tree_dir, install_library_dir):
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


_loaded: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The library, loaded on first use."""
    global _loaded
    if _loaded is None:
        _loaded = find_library()
    return _loaded
