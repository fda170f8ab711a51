"""The reading of an index's files by load(): the meta file by the rules of the tool's reader,
checked against the table tests/index_header_cases.json that the tool's tests read as well, and
files that are not regular files refused without blocking."""

import json
import os
import pathlib
import shutil
import tempfile
import threading
import unittest

import blendindex
from blendindex import _index


class MetaCasesTest(unittest.TestCase):
    """The table's meta cases; its input cases are the tool's only, since load() does not read
    the input file."""

    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="blendindex-python-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_reads_or_refuses_each_case_as_the_tool_does(self):
        table = pathlib.Path(__file__).resolve().parent.parent / "index_header_cases.json"
        cases = json.loads(table.read_text())["meta"]
        self.assertTrue(cases)
        path = self.dir / "case"
        for case in cases:
            with self.subTest(case["name"]):
                data = (case["text"].encode() if "text" in case
                        else bytes.fromhex(case["hex"]))
                path.write_bytes(data.ljust(case.get("pad_to", 0), b" "))
                if "error" in case:
                    with self.assertRaises(blendindex.BlendIndexError) as caught:
                        _index._read_meta(os.fsencode(path), "p")
                    self.assertEqual(str(caught.exception), f"{path}: {case['error']}")
                else:
                    self.assertEqual(_index._read_meta(os.fsencode(path), "p"),
                                     case["total_count"])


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


if __name__ == "__main__":
    unittest.main()
