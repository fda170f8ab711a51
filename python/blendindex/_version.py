"""The package's version, whose one source is `project(blendindex VERSION ...)` in CMakeLists.txt.

An installed package carries the number in its generated `_install_info` module (written by
setup.py for a wheel, by CMake for `cmake --install`). The package used straight from a source
checkout through PYTHONPATH has no such module and reads the checkout's CMakeLists.txt instead.
setup.py loads this file on its own to give pip the same number.
"""

import re
from pathlib import Path

_PROJECT_VERSION = re.compile(
    r"^\s*project\s*\(\s*blendindex\s+VERSION\s+([0-9]+(?:\.[0-9]+){0,3})\b",
    re.IGNORECASE | re.MULTILINE,
)
# The checkout's top-level CMakeLists.txt, when this file is python/blendindex/_version.py in it.
SOURCE_CMAKE_LISTS = Path(__file__).resolve().parents[2] / "CMakeLists.txt"
UNKNOWN_VERSION = "0+unknown"


def version_from_cmake_lists(text: str) -> str:
    """The version named by `project(blendindex VERSION x.y.z ...)` in a CMakeLists.txt's text."""
    match = _PROJECT_VERSION.search(text)
    if match is None:
        raise ValueError("no project(blendindex VERSION ...) call")
    return match.group(1)


def package_version() -> str:
    try:
        from . import _install_info  # type: ignore[attr-defined]
    except ImportError:
        pass
    else:
        return str(_install_info.VERSION)
    try:
        return version_from_cmake_lists(SOURCE_CMAKE_LISTS.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        # A copy of the package that is neither installed nor in a checkout still imports.
        return UNKNOWN_VERSION
