"""Tests of the Python package against the library and the blendindex tool.

CTest sets BLENDINDEX_LIBRARY to the library just built, BLENDINDEX_TOOL to the tool and
BLENDINDEX_PROJECT_VERSION to the version of project() in CMakeLists.txt.
"""

import os
import pathlib
import shutil
import struct
import subprocess
import tempfile
import unittest

import numpy as np

import blendindex
from blendindex import _library, _version


MAX = 2**64 - 1


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="blendindex-python-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)


class BuildTest(TempDirTest):
    def test_maps_the_records_read_only(self):
        for prefix in (str(self.dir / "as-str"), self.dir / "as-path"):
            index = blendindex.build([3, 1], prefix)
            self.assertIsInstance(index, np.memmap)
            self.assertEqual(index.shape, (4, 2))
            self.assertEqual(index.dtype, np.dtype("<u8"))
            self.assertEqual(index.tolist(), [[0, 0], [1, 0], [0, 1], [0, 2]])
            with self.assertRaisesRegex(ValueError, "^assignment destination is read-only$"):
                index[0, 0] = 5

    def test_numpy_reads_the_records_the_c_side_wrote(self):
        sizes = np.array([5, 3, 0, 2], dtype=np.uint64)
        prefix = self.dir / "blend"
        index = blendindex.build(sizes, prefix)
        raw = (self.dir / "blend.bin").read_bytes()
        records = [list(struct.unpack_from("<QQ", raw, 16 * i)) for i in range(len(raw) // 16)]
        self.assertEqual(index.tolist(), records)

        shown = subprocess.run(
            [os.environ["BLENDINDEX_TOOL"], "show", str(prefix), "--head", "10"],
            check=True, capture_output=True, text=True,
        ).stdout
        table = shown.split("position  dataset  sample\n")[1]
        tool_records = [[int(v) for v in line.split()[1:]] for line in table.splitlines()]
        self.assertEqual(index.tolist(), tool_records)

    def test_sizes_may_come_from_any_iterable(self):
        for blend in ({}, {"epochs": [1, 1]}):
            for sizes in (iter([3, 1]), (size for size in (3, 1)), np.array([3, 1], np.int64)):
                index = blendindex.build(sizes, self.dir / "blend", **blend)
                self.assertEqual(index.tolist(), [[0, 0], [1, 0], [0, 1], [0, 2]])

    def test_an_empty_index_is_an_empty_array(self):
        index = blendindex.build([0, 0], self.dir / "empty")
        self.assertIsInstance(index, np.memmap)
        self.assertEqual(index.shape, (0, 2))
        self.assertEqual(index.dtype, np.dtype("<u8"))
        self.assertFalse(index.flags.writeable)

    def test_a_failed_build_raises_the_librarys_message_alone(self):
        (self.dir / "bin-is-a-directory.bin").mkdir()
        cases = [
            (self.dir / "no" / "such" / "dir" / "blend",
             "Failed to create blended data set index input.json file.: "
             "No such file or directory (os error 2)"),
            (self.dir / "bin-is-a-directory",
             "Failed to create blended data set index bin file.: Is a directory (os error 21)"),
        ]
        for prefix, message in cases:
            with self.subTest(message), self.assertRaises(blendindex.BlendIndexError) as caught:
                blendindex.build([3, 1], prefix)
            self.assertEqual(str(caught.exception), message)
            self.assertEqual(caught.exception.diagnostic, message)
            self.assertEqual(caught.exception.status, 3)  # BLENDINDEX_IO_ERROR
            self.assertFalse(pathlib.Path(f"{prefix}.meta.json").exists())

    def test_arguments_that_make_no_index_write_nothing(self):
        cases = [
            ("negative", [3, -1], ValueError, f"size 1 is -1, outside 0 to {MAX}"),
            ("beyond 64 bits", [2**64], ValueError, f"size 0 is {2**64}, outside 0 to {MAX}"),
            ("a float", [1.5], TypeError, "size 0 is 1.5, not an integer"),
            ("text", ["3"], TypeError, "size 0 is '3', not an integer"),
            ("True", [True, 1], TypeError, "size 0 is True, not an integer"),
            ("numpy's True", [np.True_], TypeError, "size 0 is True, not an integer"),
            ("no size", [], ValueError, "build needs at least one size"),
            ("a sum beyond 64 bits", [2**63, 2**63], ValueError,
             f"the sizes add up to {2**64}, more than the {MAX} records an index can hold"),
        ]
        for what, sizes, error, message in cases:
            with self.subTest(what), self.assertRaises(error) as caught:
                blendindex.build(sizes, self.dir / "bad")
            self.assertEqual(str(caught.exception), message)
        for prefix in (str(self.dir / "bad\0name"), bytes(self.dir / "bad") + b"\0"):
            with self.subTest(prefix=prefix), self.assertRaises(ValueError) as caught:
                blendindex.build([3, 1], prefix)
            self.assertEqual(str(caught.exception), f"the prefix {prefix!r} holds a NUL byte")
        self.assertEqual(os.listdir(self.dir), [])


    def test_a_request_that_the_library_refuses_keeps_the_index_there(self):
        prefix = self.dir / "blend"
        index = blendindex.build([3, 1], prefix, epochs=[2, 1]).tolist()
        files = {name: (self.dir / name).read_bytes() for name in os.listdir(self.dir)}
        for writer_thread in (True, False):
            with self.subTest(writer_thread=writer_thread):
                with self.assertRaises(blendindex.BlendIndexError) as caught:
                    blendindex.build([2**60], prefix, writer_thread=writer_thread)
                self.assertEqual(str(caught.exception),
                                 f"Failed to count blended data set index samples.: {2**60} "
                                 f"samples need more than {MAX} bytes of index")
                self.assertEqual(caught.exception.status, 2)  # BLENDINDEX_TOO_LARGE
                self.assertEqual({name: (self.dir / name).read_bytes()
                                  for name in os.listdir(self.dir)}, files)
                self.assertEqual(blendindex.load(prefix, sizes=[3, 1]).tolist(), index)


class LoadTest(TempDirTest):
    def test_maps_an_existing_index(self):
        blendindex.build([2, 4], self.dir / "blend")
        index = blendindex.load(self.dir / "blend")
        self.assertEqual(index.tolist(), [[0, 0], [1, 0], [1, 1], [0, 1], [1, 2], [1, 3]])

    def test_refuses_an_incomplete_or_inconsistent_index(self):
        # The library's verdicts and messages, after the file's name; the table of
        # test_index_files goes through the rules of each file.
        meta, sizes = self.dir / "blend.meta.json", self.dir / "blend.input.json"
        cases = [
            ("no meta file", lambda: meta.unlink(), 3, "blend.meta.json: cannot read: "
             "No such file or directory (os error 2); without it the index is incomplete"),
            ("other shape",
             lambda: meta.write_text('{"dtype":"uint64","total_count":4,"shape":[2,4]}'), 8,
             "blend.meta.json: expected shape [4,2], found [2,4]"),
            ("file cut short", lambda: (self.dir / "blend.bin").write_bytes(b"\0" * 60), 8,
             "blend.bin: expected 64 bytes (16 x 4 records), found 60"),
            ("no input file", lambda: sizes.unlink(), 3,
             "blend.input.json: cannot read: No such file or directory (os error 2)"),
            ("sizes of another total", lambda: sizes.write_text("[9,9]"), 8,
             "blend.input.json: expected sizes that add up to total_count 4, found a sum of 18"),
        ]
        for what, damage, status, message in cases:
            with self.subTest(what):
                blendindex.build([3, 1], self.dir / "blend")
                damage()
                with self.assertRaises(blendindex.BlendIndexError) as caught:
                    blendindex.load(self.dir / "blend")
                self.assertEqual(str(caught.exception), f"{self.dir}/{message}")
                self.assertEqual(caught.exception.status, status)

    def test_refuses_an_index_of_other_sizes(self):
        blendindex.build([3, 1], self.dir / "plain")
        blendindex.build([3, 1], self.dir / "epochs", epochs=[2, 2])  # its input holds [6,2]
        for name in ("plain", "epochs"):
            with self.subTest(name):
                self.assertEqual(len(blendindex.load(self.dir / name, sizes=[3, 1])),
                                 4 if name == "plain" else 8)
                for other in ([1, 3], [3], [6, 2]):
                    with self.assertRaises(blendindex.BlendIndexError) as caught:
                        blendindex.load(self.dir / name, sizes=other)
                    suffix = "input" if name == "plain" else "blend"
                    self.assertEqual(str(caught.exception),
                                     f"{self.dir / name}.{suffix}.json: the index is of the "
                                     f"sizes [3, 1], not {other}")
        # Many sizes are not quoted whole.
        sizes = list(range(1, 18))
        blendindex.build(sizes, self.dir / "many")
        for other, difference in ((sizes[:-1], "17 sizes, not 16"),
                                  (sizes[:5] + [9] + sizes[6:], "the size 6 for dataset 5, not 9")):
            with self.assertRaises(blendindex.BlendIndexError) as caught:
                blendindex.load(self.dir / "many", sizes=other)
            self.assertEqual(str(caught.exception),
                             f"{self.dir / 'many'}.input.json: the index is of {difference}")


class FindLibraryTest(TempDirTest):
    def test_an_explicit_path_is_the_only_candidate(self):
        missing = str(self.dir / "libmissing.so")
        self.assertEqual(_library.candidate_paths({"BLENDINDEX_LIBRARY": missing}),
                         [("BLENDINDEX_LIBRARY", missing)])
        with self.assertRaises(blendindex.LibraryNotFoundError) as caught:
            blendindex.find_library({"BLENDINDEX_LIBRARY": missing})
        self.assertIn(missing + " (no such file)", str(caught.exception))

    def test_looks_beside_the_package_then_in_the_installation_or_build_tree_then_on_the_path(self):
        package = self.dir / "package"
        build_tree = self.dir / "build"
        installation = self.dir / "lib"
        places = _library.candidate_paths({}, package, build_tree, None)
        self.assertEqual([where for where, _ in places][::2],
                         ["beside the package", "in the build tree", "on the loader path"])
        self.assertEqual(places[0], ("beside the package", str(package / "libblendindex.so.0")))
        self.assertEqual(places[-1], ("on the loader path", "libblendindex.so"))
        places = _library.candidate_paths({}, package, None, installation)
        self.assertEqual([where for where, _ in places][::2],
                         ["beside the package", "in the installation", "on the loader path"])
        self.assertEqual(places[2],
                         ("in the installation", str(installation / "libblendindex.so.0")))

        package.mkdir()
        shutil.copy(os.environ["BLENDINDEX_LIBRARY"], package / "libblendindex.so.0")
        found = blendindex.find_library({}, package, build_tree)
        self.assertEqual(found._name, str(package / "libblendindex.so.0"))


class VersionTest(unittest.TestCase):
    def test_the_source_tree_reports_the_projects_version(self):
        self.assertEqual(blendindex.__version__, os.environ["BLENDINDEX_PROJECT_VERSION"])

    def test_reads_the_project_call(self):
        cases = [
            ("project(blendindex VERSION 0.1.0 LANGUAGES C CXX)", "0.1.0"),
            ("cmake_minimum_required(VERSION 3.25)\nPROJECT( blendindex\n  VERSION 12.3)", "12.3"),
        ]
        for text, version in cases:
            self.assertEqual(_version.version_from_cmake_lists(text), version)
        with self.assertRaisesRegex(ValueError, r"^no project\(blendindex VERSION \.\.\.\) call$"):
            _version.version_from_cmake_lists("project(other VERSION 1.0)")


if __name__ == "__main__":
    unittest.main()
