"""Builds libblendindex with CMake and puts it inside the Python package's wheel.

`python3 -m pip install .` runs this through setuptools (pyproject.toml has the metadata); with
Debian's packages, `--no-build-isolation --no-index` works offline. The library is built from
this checkout with the project's own CMake files, only the `blendindex` target, in
build-python/; the wheel holds it as blendindex/libblendindex.so.0 together with a generated
module that gives the version.
"""

import importlib.util
import os
import shutil
import subprocess
from pathlib import Path

from setuptools import setup
from setuptools.command.build import build
from setuptools.command.build_py import build_py
from setuptools.command.egg_info import egg_info

ROOT = Path(__file__).resolve().parent
PACKAGE = "blendindex"
# The name the package loads first (blendindex/_library.py), which is the library's SONAME.
LIBRARY_NAME = "libblendindex.so.0"


def project_version():
    # The package's own reader, loaded on its own: importing the package would need numpy.
    module_spec = importlib.util.spec_from_file_location(
        "blendindex_version", ROOT / "python" / PACKAGE / "_version.py"
    )
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module.version_from_cmake_lists((ROOT / "CMakeLists.txt").read_text(encoding="utf-8"))


class build_outside_cmake_tree(build):
    """Keeps setuptools' files apart from CMake's default build tree, build/ (build-python/ is
    ignored by git like it)."""

    def initialize_options(self):
        super().initialize_options()
        self.build_base = "build-python"


class egg_info_outside_package_dir(egg_info):
    """Keeps the metadata that setuptools writes while it builds out of python/, where it would
    describe the source tree's package to importlib.metadata under PYTHONPATH=python."""

    def initialize_options(self):
        super().initialize_options()
        self.egg_base = "build-python"

    def finalize_options(self):
        os.makedirs(self.egg_base, exist_ok=True)
        super().finalize_options()


class build_py_with_library(build_py):
    def run(self):
        super().run()
        package_dir = Path(self.build_lib) / PACKAGE
        shutil.copyfile(self.build_library(), package_dir / LIBRARY_NAME)
        os.chmod(package_dir / LIBRARY_NAME, 0o755)
        (package_dir / "_install_info.py").write_text(
            "# Written by setup.py for the wheel.\n"
            f'VERSION = "{self.distribution.get_version()}"\n'
            "# The library is beside the package.\n"
            "LIBRARY_DIR = None\n",
            encoding="utf-8",
        )

    def build_library(self):
        cmake_dir = Path(self.get_finalized_command("build").build_temp) / "cmake"
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(8, os.cpu_count() or 1))
        # Tests, benchmarks and the package's own installation are not needed for the library;
        # both spellings of the test switch are turned off.
        self.spawn_checked([
            "cmake", "-S", str(ROOT), "-B", str(cmake_dir), "--no-warn-unused-cli",
            "-DBUILD_TESTING=OFF", "-DBLENDINDEX_BUILD_TESTS=OFF",
            "-DBLENDINDEX_BUILD_BENCH=OFF", "-DBLENDINDEX_INSTALL_PYTHON=OFF",
        ])
        self.spawn_checked(
            ["cmake", "--build", str(cmake_dir), "--target", "blendindex", "--parallel", jobs]
        )
        # Written by python/CMakeLists.txt, wherever the project keeps the library's target.
        listed = (cmake_dir / "python" / "blendindex-library.txt").read_text(encoding="utf-8")
        return Path(listed.strip())

    def spawn_checked(self, command):
        self.announce(" ".join(command), level=2)
        subprocess.run(command, check=True)


try:  # setuptools 70.1 and later
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:
    from wheel.bdist_wheel import bdist_wheel


class platform_wheel(bdist_wheel):
    """The wheel holds a Linux library, which any Python 3 loads through ctypes: it is tagged for
    the platform, not for an interpreter's ABI."""

    def finalize_options(self):
        super().finalize_options()
        self.root_is_pure = False

    def get_tag(self):
        _, _, platform = super().get_tag()
        return "py3", "none", platform


setup(
    version=project_version(),
    cmdclass={
        "build": build_outside_cmake_tree,
        "egg_info": egg_info_outside_package_dir,
        "build_py": build_py_with_library,
        "bdist_wheel": platform_wheel,
    },
)
