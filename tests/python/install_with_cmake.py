"""Installs the build into a temporary prefix with `cmake --install` and imports the package
from there, with only the prefix's site directory on PYTHONPATH: it must load the installed
library, also after the prefix was moved.

Usage: install_with_cmake.py BUILD_DIR CMAKE PYTHON SITE_DIR PROJECT_VERSION

SITE_DIR is where the package is installed, relative to the prefix.
"""

import os
import pathlib
import shutil
import sys
import tempfile

from command_runner import run

CHECK = r"""
import os, sys, tempfile
import blendindex

prefix, expected = sys.argv[1], sys.argv[2]
assert blendindex.__file__.startswith(prefix + os.sep), blendindex.__file__
library = os.path.realpath(blendindex.find_library()._name)
installed = [os.path.join(root, name) for root, _, names in os.walk(prefix) for name in names
             if name.startswith("libblendindex.so.")]
assert library in [os.path.realpath(path) for path in installed], (library, installed)
assert blendindex.__version__ == expected, (blendindex.__version__, expected)
out = tempfile.mkdtemp()
index = blendindex.build([3, 1], os.path.join(out, "blend"), epochs=[1, 2])
assert index.tolist() == [[0, 0], [1, 0], [0, 1], [1, 1], [0, 2]], index.tolist()
print("imported from", os.path.dirname(blendindex.__file__), "with", library)
"""


def main(build_dir, cmake, python, site_dir, project_version):
    work = pathlib.Path(tempfile.mkdtemp(prefix="blendindex-cmake-install-"))
    try:
        prefix = work / "prefix"
        run([cmake, "--install", build_dir, "--prefix", prefix])
        elsewhere = work / "elsewhere"
        elsewhere.mkdir()
        for place in (prefix, work / "moved"):
            if place != prefix:
                prefix.rename(place)
            # The sanitizer runtime that CTest may preload stays; no other way to the library.
            environment = {key: value for key, value in os.environ.items()
                           if key not in ("BLENDINDEX_LIBRARY", "PYTHONHOME")}
            environment["PYTHONPATH"] = str(place / site_dir)
            print(run([python, "-c", CHECK, str(place), project_version], env=environment,
                      cwd=elsewhere), end="")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
