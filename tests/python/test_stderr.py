"""What the library writes to standard error: the diagnostic in the exception, and the progress
line and the diagnostic passed on to sys.stderr or to descriptor 2."""

import contextlib
import io
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import unittest

import blendindex
from blendindex import _stderr

NO_DIRECTORY = ("Failed to create blended data set index input.json file.: "
                "No such file or directory (os error 2)")
INDEX_IS_A_DIRECTORY = (
    "Failed to create blended data set index bin file.: Is a directory (os error 21)"
)
# The final progress line of an index of 4 records (a redraw at 100% ends without a line feed).
FINAL_LINE = re.compile(r"\x1b\[1G100%\|#+\| 4/4 \[[^\x1b\n]*it/s\]\n")


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="blendindex-stderr-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def failing_prefix(self, cause):
        """A prefix whose build fails with the given diagnostic."""
        if cause == NO_DIRECTORY:
            return self.dir / "no" / "such" / "dir" / "blend"
        prefix = self.dir / f"bin-is-a-directory-{threading.get_ident()}"
        pathlib.Path(f"{prefix}.bin").mkdir(exist_ok=True)
        return prefix


class ExceptionTest(TempDirTest):
    def test_holds_the_librarys_diagnostic_verbatim(self):
        for cause in (NO_DIRECTORY, INDEX_IS_A_DIRECTORY):
            with self.subTest(cause), contextlib.redirect_stderr(io.StringIO()):
                prefix = self.failing_prefix(cause)
                with self.assertRaises(blendindex.BlendIndexError) as caught:
                    blendindex.build([3, 1], prefix)
                self.assertEqual(caught.exception.diagnostic, cause)
                self.assertEqual(
                    str(caught.exception),
                    f"building the index at prefix {str(prefix)!r} did not complete: {cause}",
                )


class ReplacedStderrTest(TempDirTest):
    def test_receives_the_progress_line_and_the_diagnostic(self):
        with contextlib.redirect_stderr(io.StringIO()) as replaced:
            blendindex.build([3, 1], self.dir / "blend")
        self.assertTrue(replaced.getvalue().startswith("\x1b[?25l\x1b[1G  0%|"))
        final_line = replaced.getvalue().rsplit("\x1b[?25h", 1)[-1]
        self.assertRegex(final_line, "^" + FINAL_LINE.pattern + "$")

        with contextlib.redirect_stderr(io.StringIO()) as replaced:
            with self.assertRaises(blendindex.BlendIndexError):
                blendindex.build([3, 1], self.failing_prefix(NO_DIRECTORY))
        self.assertEqual(replaced.getvalue(), NO_DIRECTORY + "\n")

    def test_two_threads_each_get_their_own_diagnostic(self):
        rounds = 15
        outcomes = {}

        def builds(name, cause):
            results = []
            for number in range(rounds):
                try:
                    blendindex.build([3, 1], self.dir / f"{name}-{number}")
                    results.append("built")
                    blendindex.build([3, 1], self.failing_prefix(cause))
                    results.append("no error")
                except blendindex.BlendIndexError as error:
                    results.append(error.diagnostic)
            outcomes[name] = results

        with contextlib.redirect_stderr(io.StringIO()) as replaced:
            threads = [threading.Thread(target=builds, args=("missing", NO_DIRECTORY)),
                       threading.Thread(target=builds, args=("directory", INDEX_IS_A_DIRECTORY))]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        self.assertEqual(outcomes["missing"], ["built", NO_DIRECTORY] * rounds)
        self.assertEqual(outcomes["directory"], ["built", INDEX_IS_A_DIRECTORY] * rounds)
        text = replaced.getvalue()
        self.assertEqual(len(FINAL_LINE.findall(text)), 2 * rounds)
        self.assertEqual(text.count(NO_DIRECTORY + "\n"), rounds)
        self.assertEqual(text.count(INDEX_IS_A_DIRECTORY + "\n"), rounds)


class CaptureTest(unittest.TestCase):
    """The pipe on descriptor 2, with a call that writes to it directly."""

    def test_drains_more_than_a_pipe_holds_while_the_call_runs(self):
        bulk = b"x" * 100 + b"\n"
        count = 20_000  # 2 MB, far more than a pipe buffers

        last = b"\x1b[?25l\x1b[1G 50%|#  | 2/4\x1b[?25hFailed to write: the reason\n"

        def write_much():
            for _ in range(count):
                os.write(2, bulk)
            os.write(2, last)
            return "returned"

        with contextlib.redirect_stderr(io.StringIO()) as replaced:
            result, text = _stderr.call_with_stderr_captured(write_much)
        self.assertEqual(result, "returned")
        self.assertEqual(len(replaced.getvalue()), count * len(bulk) + len(last))
        self.assertTrue(text.endswith("xxx\nFailed to write: the reason"))

    def test_removes_the_progress_display_cut_anywhere(self):
        stream = (b"\x1b[?25l\x1b[1G  0%|     | 0/4 [00:00<?, ?it/s]\x1b[?25h"
                  b"\x1b[?25l\x1b[1G 25%|#    | 1/4 [00:00<00:00, 9.0it/s]\x1b[1A\x1b[?25h"
                  b"Failed to write blended data set index bin file.: No space left on device "
                  b"(os error 28)\n"
                  b"\x1b[1G 25%|#    | 1/4 [00:00<00:00, 9.0it/s]\n"
                  b"another line\n")
        expected = ("Failed to write blended data set index bin file.: No space left on device "
                    "(os error 28)\nanother line")
        for cut in range(len(stream) + 1):
            for second_cut in (cut, min(cut + 3, len(stream))):
                progress = _stderr.ProgressFilter()
                progress.feed(stream[:cut])
                progress.feed(stream[cut:second_cut])
                progress.feed(stream[second_cut:])
                self.assertEqual(progress.text(), expected, f"cut at {cut} and {second_cut}")


def run_child(script, **options):
    """Runs a Python script in a child process of the same environment and returns it finished."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                          timeout=120, **options)


class DescriptorTest(TempDirTest):
    def test_goes_to_descriptor_2_when_sys_stderr_is_descriptor_2(self):
        child = run_child(f"""
            import blendindex
            blendindex.build([3, 1], {str(self.dir / "blend")!r})
            try:
                blendindex.build([3, 1], {str(self.dir / "no" / "blend")!r})
            except blendindex.BlendIndexError as error:
                print(error.diagnostic)
            """)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(child.stdout.decode(), NO_DIRECTORY + "\n")
        stderr = child.stderr.decode()
        self.assertTrue(stderr.startswith("\x1b[?25l\x1b[1G  0%|"), repr(stderr))
        self.assertTrue(stderr.endswith("it/s]\n" + NO_DIRECTORY + "\n"), repr(stderr))
        self.assertEqual(len(FINAL_LINE.findall(stderr)), 1)

    def test_a_closed_descriptor_2_still_gives_the_diagnostic_and_stays_closed(self):
        child = run_child(f"""
            import os, sys
            import blendindex
            os.close(2)
            sys.stderr = None
            try:
                blendindex.build([3, 1], {str(self.dir / "no" / "blend")!r})
            except blendindex.BlendIndexError as error:
                print(error.diagnostic)
            print(len(blendindex.build([3, 1], {str(self.dir / "blend")!r})))
            try:
                os.fstat(2)
            except OSError:
                print("closed")
            """)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(child.stdout.decode(), NO_DIRECTORY + "\n4\nclosed\n")


if __name__ == "__main__":
    unittest.main()
