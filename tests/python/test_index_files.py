"""The reading of an index's files by load(), which is the library's: the table
tests/index_header_cases.json that the tool's tests read as well, files that are not regular
files refused without blocking, and what Python itself could trip on."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import unittest
from unittest import mock

import blendindex
from blendindex import _library


def case_bytes(case):
    data = case["text"].encode() if "text" in case else bytes.fromhex(case["hex"])
    return data.ljust(case.get("pad_to", 0), b" ")


# The largest total a file of 16 bytes a record can hold; the table's cases beyond it are the
# C tests' (a real file cannot be made for them).
FILE_RECORDS_LIMIT = (2**63 - 1) // 16


SUFFIXES = {"meta": ".meta.json", "input": ".input.json", "blend": ".blend.json", "bin": ".bin"}


def write_entry(path, entry):
    """One file of tests/index_cases/cases.json at path (its README gives the entries)."""
    if isinstance(entry, str):
        path.write_bytes(entry.encode())
    elif "hex" in entry:
        path.write_bytes(bytes.fromhex(entry["hex"]))
    elif "length" in entry:
        with open(path, "wb") as file:
            file.truncate(entry["length"])
    elif "repeat" in entry:
        path.write_text("".join(piece * count for piece, count in entry["repeat"]))
    elif entry["kind"] == "fifo":
        os.mkfifo(path)
    elif entry["kind"] == "directory":
        path.mkdir()
    else:
        assert entry["kind"] == "missing", entry


class IndexCasesTest(unittest.TestCase):
    """Every prefix of the table that the library's and the tool's tests run too, through load()
    and read_blend(): the same verdicts, with the library's status and message, and nothing on
    standard error."""

    def test_every_case(self):
        table = pathlib.Path(__file__).resolve().parent.parent / "index_cases" / "cases.json"
        cases = json.loads(table.read_text())
        self.assertTrue(cases["cases"])
        with tempfile.TemporaryFile() as captured:
            saved = os.dup(2)
            os.dup2(captured.fileno(), 2)
            try:
                for case in cases["cases"]:
                    with self.subTest(case["name"]):
                        self.run_case(dict(cases["bases"][case["base"]], **case.get("files", {})),
                                      case["verdict"])
            finally:
                os.dup2(saved, 2)
                os.close(saved)
            captured.seek(0)
            self.assertEqual(captured.read(), b"")

    def run_case(self, files, verdict):
        directory = pathlib.Path(tempfile.mkdtemp(prefix="blendindex-python-"))
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        prefix = directory / "case"
        for key, entry in files.items():
            write_entry(pathlib.Path(f"{prefix}{SUFFIXES[key]}"), entry)
        if verdict == "accepted":
            index, blend = blendindex.load(prefix), blendindex.read_blend(prefix)
            self.assertEqual(len(index) * 16, files["bin"]["length"])
            if "blend" in files:
                self.assertEqual(list(blend.counts), json.loads(files["input"]))
                self.assertEqual(sum(blend.counts), len(index))
            else:
                self.assertIsNone(blend)
            return
        for read in (blendindex.load, blendindex.read_blend):
            with self.assertRaises(blendindex.BlendIndexError) as caught:
                read(prefix)
            error = caught.exception
            self.assertTrue(str(error).startswith(verdict["message"].replace("PREFIX",
                                                                             str(prefix))),
                            str(error))
            self.assertEqual(_library.status_text(error.status), verdict["status"])


class HeaderCasesTest(unittest.TestCase):
    """load() on the table's meta and input files, each inside an index that is otherwise whole,
    with the verdicts and messages that the library's reader gives every face."""

    @classmethod
    def setUpClass(cls):
        table = pathlib.Path(__file__).resolve().parent.parent / "index_header_cases.json"
        cls.table = json.loads(table.read_text())

    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="blendindex-python-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.prefix = self.dir / "case"

    def write_index(self, meta, sizes_text, total):
        pathlib.Path(f"{self.prefix}.meta.json").write_bytes(meta)
        pathlib.Path(f"{self.prefix}.input.json").write_bytes(sizes_text)
        with open(f"{self.prefix}.bin", "wb") as index:
            index.truncate(16 * total)  # sparse: load() maps it, and nothing reads it here

    def check(self, case, suffix, sizes=None):
        if "error" in case:
            with self.assertRaises(blendindex.BlendIndexError) as caught:
                blendindex.load(self.prefix)
            self.assertEqual(str(caught.exception), f"{self.prefix}{suffix}: {case['error']}")
        else:
            self.assertEqual(len(blendindex.load(self.prefix, sizes=sizes)), sum(sizes))

    def test_meta_cases(self):
        for case in self.table["meta"]:
            total = case.get("total_count", 4)
            if total > FILE_RECORDS_LIMIT:
                continue
            with self.subTest(case["name"]):
                self.write_index(case_bytes(case), b"[%d]" % total, total)
                self.check(case, ".meta.json", [total])

    def test_input_cases(self):
        for case in self.table["input"]:
            total = sum(case.get("sizes", [3, 1]))
            if total > FILE_RECORDS_LIMIT:
                continue
            with self.subTest(case["name"]):
                meta = b'{"dtype":"uint64","total_count":%d,"shape":[%d,2]}' % (total, total)
                self.write_index(meta, case_bytes(case), total)
                self.check(case, ".input.json", case.get("sizes"))


class NotRegularFilesTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="blendindex-python-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def load_error(self, prefix, fifo=None):
        """The message of load(prefix)'s BlendIndexError. A load that blocks on the FIFO fifo is
        let go after a while, by opening the FIFO's other end, and fails the test."""
        outcome = {}

        def load():
            try:
                blendindex.load(prefix)
                outcome["error"] = "no error"
            except blendindex.BlendIndexError as error:
                outcome["error"] = str(error)

        thread = threading.Thread(target=load, daemon=True)
        thread.start()
        thread.join(20)
        if thread.is_alive():
            os.close(os.open(fifo, os.O_WRONLY))
            thread.join()
            self.fail(f"load() blocks on {fifo}")
        return outcome["error"]

    def test_a_fifo_at_any_name_is_refused_without_blocking(self):
        for suffix in (".meta.json", ".bin", ".blend.json"):
            with self.subTest(suffix):
                prefix = self.dir / ("blend" + suffix)
                blendindex.build([3, 1], prefix)
                name = f"{prefix}{suffix}"
                if os.path.exists(name):
                    os.unlink(name)
                os.mkfifo(name)
                self.assertEqual(self.load_error(prefix, name),
                                 f"{name}: cannot read: not a regular file")

    def test_a_device_or_a_directory_is_refused(self):
        prefix = self.dir / "blend"
        blendindex.build([0], prefix)
        os.unlink(f"{prefix}.bin")
        os.symlink("/dev/zero", f"{prefix}.bin")
        self.assertEqual(self.load_error(prefix), f"{prefix}.bin: cannot read: not a regular file")
        os.unlink(f"{prefix}.meta.json")
        os.mkdir(f"{prefix}.meta.json")
        self.assertEqual(self.load_error(prefix),
                         f"{prefix}.meta.json: cannot read: not a regular file")



class RebuildRaceTest(unittest.TestCase):
    def test_load_maps_the_files_that_the_library_checked(self):
        # A rebuild of other sizes of the same total lands just after the library has checked
        # the files: what load() maps and compares must be what was checked, never the new files
        # at the names.
        directory = pathlib.Path(tempfile.mkdtemp(prefix="blendindex-python-"))
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        prefix, other = directory / "blend", directory / "other"
        expected = blendindex.build([3, 1], prefix, progress=False).tolist()
        blendindex.build([1, 3], other, progress=False)
        library = _library.library()
        real_open = library.blendindex_index_open

        def open_then_rebuilt(*arguments):
            status = real_open(*arguments)
            for suffix in (".bin", ".input.json", ".meta.json"):
                os.rename(f"{other}{suffix}", f"{prefix}{suffix}")
            return status

        with mock.patch.object(library, "blendindex_index_open", open_then_rebuilt):
            self.assertEqual(blendindex.load(prefix, sizes=[3, 1]).tolist(), expected)
        self.assertEqual(blendindex.load(prefix, sizes=[1, 3]).tolist(),
                         blendindex.records([1, 3]).tolist())


class FaultsAreBlendIndexErrorsTest(unittest.TestCase):
    """What Python itself could trip on in a damaged or unmappable index is a BlendIndexError
    that names the file, never RecursionError or OSError."""

    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="blendindex-python-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_deeply_nested_files(self):
        cases = [(".blend.json", {"epochs": [2, 2]}), (".input.json", {})]
        for suffix, blend in cases:
            with self.subTest(suffix):
                prefix = self.dir / ("nested" + suffix)
                blendindex.build([3, 1], prefix, progress=False, **blend)
                pathlib.Path(f"{prefix}{suffix}").write_text("[" * 200_000)
                with self.assertRaises(blendindex.BlendIndexError) as caught:
                    blendindex.load(prefix, sizes=[3, 1])
                self.assertEqual(str(caught.exception),
                                 f"{prefix}{suffix}: line 1: nesting is too deep")

    def test_an_index_beyond_the_address_space_left(self):
        # A child process limits its address space to a little more than it uses, so that a
        # mapping of 64 MiB fails with ENOMEM, in load() and in the build that wrote the index.
        if os.environ.get("LD_PRELOAD"):
            self.skipTest("a preloaded sanitizer runtime reserves more address space than the "
                          "limit leaves")
        prefix = str(self.dir / "large")
        script = textwrap.dedent(f"""
            import resource
            import blendindex
            blendindex.build([4 << 20], {prefix!r}, progress=False)
            with open("/proc/self/status") as status:
                used = next(int(line.split()[1]) for line in status if line.startswith("VmSize"))
            limit = (used << 10) + (48 << 20)
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
            for call in (lambda: blendindex.load({prefix!r}),
                         lambda: blendindex.build([4 << 20], {prefix!r}, progress=False,
                                                  writer_thread=False)):
                try:
                    call()
                    print("mapped")
                except blendindex.BlendIndexError as error:
                    print(error)
            """)
        completed = subprocess.run([sys.executable, "-c", script], capture_output=True,
                                   text=True, timeout=300)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        load_line, build_line = completed.stdout.splitlines()
        self.assertRegex(load_line, f"^{prefix}.bin: cannot map: .*Cannot allocate memory")
        self.assertEqual(build_line,
                         f"The build completed, but its index cannot be mapped: {load_line}")


if __name__ == "__main__":
    unittest.main()
