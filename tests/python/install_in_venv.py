"""Installs the package with pip into a new virtual environment, offline, and uses it from
another directory: the wheel must carry the library and the version.

Usage: install_in_venv.py SOURCE_DIR PYTHON PROJECT_VERSION

The virtual environment sees the system's site packages (Debian's numpy, setuptools and wheel),
and pip neither isolates the build nor reads an index. The source tree is copied first, so that
the build leaves nothing in the checkout.
"""

import os
import pathlib
import shutil
import sys
import tempfile

from command_runner import run

CHECK = r"""
import importlib.metadata, os, sys, tempfile
import blendindex
from blendindex import _library

venv, expected = sys.argv[1], sys.argv[2]
package_dir = os.path.dirname(blendindex.__file__)
assert package_dir.startswith(venv), package_dir
library = blendindex.find_library()._name
assert library == os.path.join(package_dir, "libblendindex.so.0"), library
assert os.path.exists(os.path.join(package_dir, "py.typed"))

versions = (blendindex.__version__, importlib.metadata.version("blendindex"), expected)
assert len(set(versions)) == 1, versions
metadata = importlib.metadata.metadata("blendindex")
assert metadata["License"] == "Apache-2.0", metadata["License"]
licenses = [f for f in importlib.metadata.files("blendindex") if f.name == "LICENSE"]
assert licenses and "Apache License" in licenses[0].read_text(), licenses

out = tempfile.mkdtemp()
index = blendindex.build([3, 1], os.path.join(out, "blend"))
assert index.tolist() == [[0, 0], [1, 0], [0, 1], [0, 2]], index.tolist()
index = blendindex.build([1000, 500], os.path.join(out, "weighted"), weights=[0.7, 0.3],
                         samples=2000)
assert blendindex.read_blend(os.path.join(out, "weighted")).counts == (1400, 600)
print("imported from", package_dir, "version", blendindex.__version__)
"""


def copy_source(source, target):
    def ignored(directory, names):
        top = pathlib.Path(directory) == source
        return {name for name in names
                if name in ("__pycache__", ".git") or name.endswith(".egg-info")
                or (top and (name.startswith("build") or name == "out"))}

    shutil.copytree(source, target, ignore=ignored)


def main(source_dir, python, project_version):
    work = pathlib.Path(tempfile.mkdtemp(prefix="blendindex-venv-"))
    try:
        source = work / "source"
        copy_source(pathlib.Path(source_dir).resolve(), source)
        package_files = sorted(os.listdir(source / "python"))
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("PYTHONPATH", "BLENDINDEX_LIBRARY", "PYTHONHOME")}
        environment.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1")

        venv = work / "venv"
        run([python, "-m", "venv", "--system-site-packages", venv], env=environment)
        run([venv / "bin" / "python", "-m", "pip", "install", "--no-build-isolation",
             "--no-index", "--no-cache-dir", source], env=environment, cwd=work)
        if sorted(os.listdir(source / "python")) != package_files:
            sys.exit(f"the build wrote into python/: {sorted(os.listdir(source / 'python'))}")

        elsewhere = work / "elsewhere"
        elsewhere.mkdir()
        print(run([venv / "bin" / "python", "-c", CHECK, str(venv), project_version],
                  env=environment, cwd=elsewhere), end="")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
