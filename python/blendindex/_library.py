"""Finding and loading libblendindex.so, and the ctypes faces of its blendindex_* functions."""

import ctypes
import os
from pathlib import Path
from typing import Any, Callable, List, Mapping, Optional, Tuple, Union

import numpy as np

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


# The status codes of blendindex.h.
OK = 0
INVALID_ARGUMENT = 1
TOO_LARGE = 2
OUT_OF_MEMORY = 5
CANCELLED = 6
BAD_INDEX = 8

# blendindex_cursor_open's stop for the end of the order.
END = 2**64 - 1

PROGRESS_NONE = 1
PROGRESS_CALLBACK = 2

BLEND_PLAIN = 0
BLEND_WEIGHTED = 1
BLEND_EPOCHS = 2

# int (*)(void* context, uint64_t done, uint64_t total). A CFUNCTYPE callback takes the GIL for the
# length of each call and gives it back afterwards, so the build runs without it in between.
ProgressCallback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64)
# void (*)(void* context): a reuse build starts to wait for another's lock.
LockWaitCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p)

_uint64_p = ctypes.POINTER(ctypes.c_uint64)
_double_p = ctypes.POINTER(ctypes.c_double)
_size_p = ctypes.POINTER(ctypes.c_size_t)


def uint64_pointer(array: Any) -> Any:
    """A uint64_t* to a C-contiguous uint64 numpy array's data, for a prototype's _uint64_p. The
    caller keeps the array alive for as long as the library may read the pointer."""
    assert array.dtype == np.uint64 and array.flags.c_contiguous
    return array.ctypes.data_as(_uint64_p)


def double_pointer(array: Any) -> Any:
    """A double* to a C-contiguous float64 numpy array's data, as uint64_pointer."""
    assert array.dtype == np.float64 and array.flags.c_contiguous
    return array.ctypes.data_as(_double_p)


class BuildOptions(ctypes.Structure):
    """blendindex_build_options, field for field."""

    _fields_ = [
        ("size", ctypes.c_size_t),
        ("progress", ctypes.c_int),
        ("progress_callback", ProgressCallback),
        ("progress_context", ctypes.c_void_p),
        ("cancel", ctypes.POINTER(ctypes.c_int)),
        ("blend", ctypes.c_int),
        ("weights", _double_p),
        ("samples", ctypes.c_uint64),
        ("epochs", _double_p),
        ("writer_thread", ctypes.c_int),
        ("reuse", ctypes.c_int),
        ("reused", ctypes.POINTER(ctypes.c_int)),
        ("lock_wait_callback", LockWaitCallback),
    ]


class OrderOptions(ctypes.Structure):
    """blendindex_order_options, field for field."""

    _fields_ = [
        ("size", ctypes.c_size_t),
        ("blend", ctypes.c_int),
        ("weights", _double_p),
        ("samples", ctypes.c_uint64),
        ("epochs", _double_p),
        ("seeded", ctypes.c_int),
        ("seed", ctypes.c_uint64),
    ]


def sized(options_type: type) -> Any:
    """A struct of options with every field at its default and size set to this package's size
    of it.

    The library's *_options_init functions write as many bytes as the library's struct has, which
    a newer library than this package knows would make more than ctypes allocated. Every default
    is zero, and the library gives fields past size their defaults, so a zeroed struct of our own
    size says the same thing safely."""
    options = options_type()
    options.size = ctypes.sizeof(options_type)
    return options


# name: (argument types, result type). blendindex_build is checked first, as it is what a library
# too old for this package lacks.
_PROTOTYPES = {
    "blendindex_build": (
        [_uint64_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t,
         ctypes.POINTER(BuildOptions), ctypes.c_char_p, ctypes.c_size_t, _size_p],
        ctypes.c_int,
    ),
    "blendindex_build_options_init": ([ctypes.POINTER(BuildOptions)], None),
    "blendindex_weighted_counts": (
        [_uint64_p, ctypes.c_size_t, _double_p, ctypes.c_uint64, _uint64_p, ctypes.c_char_p,
         ctypes.c_size_t, _size_p],
        ctypes.c_int,
    ),
    "blendindex_epoch_counts": (
        [_uint64_p, ctypes.c_size_t, _double_p, _uint64_p, ctypes.c_char_p, ctypes.c_size_t,
         _size_p],
        ctypes.c_int,
    ),
    "blendindex_order_options_init": ([ctypes.POINTER(OrderOptions)], None),
    "blendindex_counts_at": (
        [_uint64_p, ctypes.c_size_t, ctypes.c_uint64, ctypes.POINTER(OrderOptions), _uint64_p,
         ctypes.c_char_p, ctypes.c_size_t, _size_p],
        ctypes.c_int,
    ),
    # The cursor is opaque: ctypes only carries its address.
    "blendindex_cursor_open": (
        [_uint64_p, ctypes.c_size_t, ctypes.c_uint64, ctypes.c_uint64,
         ctypes.POINTER(OrderOptions), ctypes.POINTER(ctypes.c_void_p), ctypes.c_char_p,
         ctypes.c_size_t, _size_p],
        ctypes.c_int,
    ),
    # records is the address of a numpy array's data, passed as an integer.
    "blendindex_cursor_fill": (
        [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, _size_p], ctypes.c_int
    ),
    "blendindex_cursor_position": ([ctypes.c_void_p], ctypes.c_uint64),
    "blendindex_cursor_stop": ([ctypes.c_void_p], ctypes.c_uint64),
    "blendindex_cursor_close": ([ctypes.c_void_p], None),
    "blendindex_seeded_samples": (
        [_uint64_p, ctypes.c_size_t, ctypes.c_uint64, ctypes.c_void_p, ctypes.c_size_t],
        ctypes.c_int,
    ),
    # The index is opaque, as the cursor is.
    "blendindex_index_open": (
        [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_void_p), ctypes.c_char_p,
         ctypes.c_size_t, _size_p],
        ctypes.c_int,
    ),
    "blendindex_index_total": ([ctypes.c_void_p], ctypes.c_uint64),
    "blendindex_index_dataset_count": ([ctypes.c_void_p], ctypes.c_size_t),
    "blendindex_index_counts": ([ctypes.c_void_p], _uint64_p),
    "blendindex_index_blend": ([ctypes.c_void_p], ctypes.c_int),
    "blendindex_index_sizes": ([ctypes.c_void_p], _uint64_p),
    "blendindex_index_weights": ([ctypes.c_void_p], _double_p),
    "blendindex_index_samples": ([ctypes.c_void_p], ctypes.c_uint64),
    "blendindex_index_epochs": ([ctypes.c_void_p], _double_p),
    "blendindex_index_fd": ([ctypes.c_void_p], ctypes.c_int),
    "blendindex_index_close": ([ctypes.c_void_p], None),
    "blendindex_shard_bounds": (
        [ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint64, _uint64_p, _uint64_p,
         ctypes.c_char_p, ctypes.c_size_t, _size_p],
        ctypes.c_int,
    ),
    "blendindex_status_text": ([ctypes.c_int], ctypes.c_char_p),
    "blendindex_version_number": ([], ctypes.c_uint),
    "blendindex_version_string": ([], ctypes.c_char_p),
    "sample": ([_uint64_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t], None),
}


def find_library(
    environ: Optional[Mapping[str, str]] = None,
    package_dir: PathLike = _PACKAGE_DIR,
    build_tree_dir: Optional[PathLike] = _BUILD_TREE_DIR,
    install_library_dir: Optional[PathLike] = _INSTALL_LIBRARY_DIR,
) -> ctypes.CDLL:
    """Loads the first candidate that exists and exports every blendindex_* function this package
    calls, and returns its ctypes handle with their prototypes set."""
    tried = []
    for where, path in candidate_paths(environ, package_dir, build_tree_dir, install_library_dir):
        is_bare_name = os.sep not in path
        if not is_bare_name and not os.path.exists(path):
            tried.append(f"  {where}: {path} (no such file)")
            continue
        try:
            # CDLL, not PyDLL: every call gives up the GIL, so builds on several threads run at
            # once.
            library = ctypes.CDLL(path)
            functions = [(getattr(library, name), prototype)
                         for name, prototype in _PROTOTYPES.items()]
        except (OSError, AttributeError) as error:
            tried.append(f"  {where}: {path} ({error})")
            continue
        for function, (argtypes, restype) in functions:
            function.argtypes = argtypes
            function.restype = restype
        return library
    raise LibraryNotFoundError(
        "cannot load libblendindex; set BLENDINDEX_LIBRARY to its path. Tried:\n" + "\n".join(tried)
    )


# Every message of the library is a step's fixed text and a short cause, without a path: this
# holds them whole, and a longer one is asked for again where that is harmless.
MESSAGE_CAPACITY = 4096


def call_with_message(function: Callable[..., int], *arguments: Any, repeatable: bool = True
                      ) -> Tuple[int, str]:
    """Calls a blendindex_* function whose last three parameters are a message buffer, its
    capacity and the length of the whole message, and returns its status and message.

    A message cut short is asked for again with room for all of it when repeatable; a build is not
    repeated for that (it may have run for hours), and keeps the text that fitted."""
    capacity = MESSAGE_CAPACITY
    while True:
        buffer = ctypes.create_string_buffer(capacity)
        length = ctypes.c_size_t(0)
        status = function(*arguments, buffer, capacity, ctypes.byref(length))
        if length.value < capacity or not repeatable:
            return status, buffer.value.decode("utf-8", "replace")
        capacity = length.value + 1


def status_text(status: int) -> str:
    """The library's short name of a status ("out of memory", ...)."""
    text = library().blendindex_status_text(status)
    return text.decode("utf-8", "replace") if text else "unknown status"


_loaded: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The library, loaded on first use."""
    global _loaded
    if _loaded is None:
        _loaded = find_library()
    return _loaded
