"""A build on the library's callback: descriptor 2 left alone, progress, Ctrl-C, threads, a
notebook's kernel, and reuse by several builders of one prefix.

Sizes stay small where they can: under the sanitizer suites the instrumented library runs here.
"""

import contextlib
import fcntl
import io
import json
import os
import pathlib
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
from unittest import mock

import blendindex

PACKAGE_DIR = str(pathlib.Path(blendindex.__file__).resolve().parent.parent)
NO_DIRECTORY = ("Failed to create blended data set index input.json file.: "
                "No such file or directory (os error 2)")


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="blendindex-build-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)


def child(script, **options):
    """Starts a Python script in a child process of the same environment (the package, the
    library and a preloaded sanitizer runtime included)."""
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options)


def run_child(script):
    process = child(script)
    stdout, stderr = process.communicate(timeout=300)
    return process.returncode, stdout.decode(), stderr.decode()


class DescriptorTwoTest(TempDirTest):
    def test_a_process_started_by_another_thread_mid_build_keeps_its_standard_error(self):
        # The grandchild writes after the build has returned: with descriptor 2 redirected for
        # the call it would have inherited a pipe that nobody reads any more.
        code, stdout, stderr = run_child(f"""
            import os, subprocess, threading
            import blendindex
            started = []
            # The shell is none of ours: a sanitizer runtime preloaded for the library stays out.
            plain = dict(os.environ, LD_PRELOAD="")
            def spawn():
                started.append(subprocess.Popen(
                    ["sh", "-c", "sleep 0.5; echo from the grandchild >&2"], env=plain))
            def progress(done, total):
                if not started:
                    thread = threading.Thread(target=spawn)
                    thread.start()
                    thread.join()
            blendindex.build([3, 1], {str(self.dir / "blend")!r}, progress=progress)
            print(started[0].wait())
            """)
        self.assertEqual((code, stdout), (0, "0\n"), stderr)
        self.assertEqual(stderr, "from the grandchild\n")

    def test_the_library_writes_nothing_there_and_other_lines_stay_out_of_the_exception(self):
        code, stdout, stderr = run_child(f"""
            import logging, threading
            import blendindex
            logging.basicConfig(format="log line %(message)s")
            stop = threading.Event()
            def log():
                while not stop.is_set():
                    logging.warning("of another thread")
            thread = threading.Thread(target=log)
            thread.start()
            texts = set()
            for _ in range(50):
                blendindex.build([3, 1], {str(self.dir / "blend")!r}, progress=False)
                try:
                    blendindex.build([3, 1], {str(self.dir / "no" / "blend")!r}, progress=False)
                except blendindex.BlendIndexError as error:
                    texts.add(str(error))
            stop.set()
            thread.join()
            print(sorted(texts))
            """)
        self.assertEqual(code, 0, stderr)
        self.assertEqual(stdout, repr([NO_DIRECTORY]) + "\n")
        lines = set(stderr.splitlines())
        self.assertEqual(lines, {"log line of another thread"})


class ProgressTest(TempDirTest):
    def test_a_callable_sees_done_grow_to_the_total(self):
        for arguments, total in (({}, 2400), ({"epochs": [2, 0.5]}, 4200)):
            with self.subTest(**arguments):
                calls = []
                blendindex.build([2000, 400], self.dir / "blend",
                                 progress=lambda done, total: calls.append((done, total)),
                                 **arguments)
                self.assertEqual(calls[0], (0, total))
                self.assertEqual(calls[-1], (total, total))
                self.assertEqual({t for _, t in calls}, {total})
                done = [d for d, _ in calls]
                self.assertEqual(done, sorted(done))

    def test_the_line_is_rewritten_with_carriage_returns_and_ends_with_a_line_feed(self):
        with contextlib.redirect_stderr(io.StringIO()) as replaced:
            blendindex.build([3, 1], self.dir / "blend")
        text = replaced.getvalue()
        self.assertTrue(text.startswith("\rblendindex:   0% 0/4"), repr(text))
        self.assertTrue(text.endswith("\rblendindex: 100% 4/4\n"), repr(text))
        self.assertNotIn("\x1b", text)

        with contextlib.redirect_stderr(io.StringIO()) as replaced:
            with self.assertRaises(blendindex.BlendIndexError) as caught:
                blendindex.build([3, 1], self.dir / "no" / "blend")
        self.assertEqual(str(caught.exception), NO_DIRECTORY)
        self.assertEqual(replaced.getvalue(), "")  # it fails before its first record

    def test_tqdm_draws_a_bar_to_the_end(self):
        try:
            import tqdm  # noqa: F401
        except ImportError:
            self.skipTest("no tqdm")
        with contextlib.redirect_stderr(io.StringIO()) as replaced:
            blendindex.build([3, 1], self.dir / "blend", progress="tqdm")
        self.assertIn("| 4/4 [", replaced.getvalue())

    def test_tqdm_missing_is_a_clear_error_before_anything_is_written(self):
        with mock.patch.dict(sys.modules, {"tqdm": None, "tqdm.auto": None}):
            with self.assertRaisesRegex(ImportError, 'progress="tqdm" needs the tqdm package'):
                blendindex.build([3, 1], self.dir / "blend", progress="tqdm")
        self.assertEqual(os.listdir(self.dir), [])

    def test_an_exception_of_the_callable_cancels_the_build_and_is_raised(self):
        class Stop(Exception):
            pass

        def progress(done, total):
            raise Stop(done)

        # The first call comes at the first record, before the last one is drawn, however fast
        # the machine.
        prefix = self.dir / "blend"
        with self.assertRaises(Stop) as caught:
            blendindex.build([2_000_000, 2_000_000], prefix, progress=progress)
        self.assertEqual(caught.exception.args, (0,))
        self.assertFalse((self.dir / "blend.meta.json").exists())
        self.assertFalse([name for name in os.listdir(self.dir) if name.endswith(".tmp")])

    def test_refuses_what_is_no_progress_mode(self):
        expected = 'expected True, False, "tqdm" or a callable'
        for progress, error in (("bar", ValueError), (5, TypeError)):
            with self.subTest(progress=progress), self.assertRaises(error) as caught:
                blendindex.build([3, 1], self.dir / "blend", progress=progress)
            self.assertEqual(str(caught.exception), f"progress is {progress!r}; {expected}")
        self.assertEqual(os.listdir(self.dir), [])


class InterruptTest(TempDirTest):
    def test_ctrl_c_cancels_the_build_and_raises_keyboard_interrupt(self):
        prefix = self.dir / "large"
        process = child(f"""
            import blendindex
            try:
                blendindex.build([25_000_000, 25_000_000], {str(prefix)!r}, progress=False)
            except KeyboardInterrupt:
                print("interrupted")
            else:
                print("completed")
            """)
        try:
            deadline = time.monotonic() + 120
            while not (self.dir / "large.bin").exists():
                if process.poll() is not None or time.monotonic() > deadline:
                    self.fail(f"the build never began: {process.communicate(timeout=120)}")
                time.sleep(0.005)
            process.send_signal(signal.SIGINT)
            stdout, stderr = process.communicate(timeout=120)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.assertEqual((process.returncode, stdout.decode()), (0, "interrupted\n"), stderr)
        self.assertFalse((self.dir / "large.meta.json").exists())
        self.assertEqual([name for name in os.listdir(self.dir) if name.endswith(".tmp")], [])


    def test_a_wakeup_descriptor_set_before_gets_the_signal_and_is_set_again(self):
        # An event loop (asyncio's, a notebook kernel's) learns of signals from its wakeup
        # descriptor, which a build on the main thread borrows.
        if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
            self.skipTest("the runner handles SIGINT itself")
        loop_read, loop_write = os.pipe2(os.O_NONBLOCK)
        self.addCleanup(os.close, loop_read)
        self.addCleanup(os.close, loop_write)
        before = signal.set_wakeup_fd(loop_write)
        try:
            def progress(done, total):
                os.kill(os.getpid(), signal.SIGINT)

            with self.assertRaises(KeyboardInterrupt):
                blendindex.build([2_000_000], self.dir / "blend", progress=progress)
        finally:
            self.assertEqual(signal.set_wakeup_fd(before), loop_write)
        self.assertEqual(os.read(loop_read, 64), bytes([signal.SIGINT]))
        self.assertFalse((self.dir / "blend.meta.json").exists())

    def test_a_child_forked_during_a_build_does_not_hold_its_return(self):
        # The child inherits every descriptor of the build, the pipe that carries SIGINT to the
        # cancel flag included, and lives until this process lets it go after the build.
        release_read, release_write = os.pipe()
        children = []

        def progress(done, total):
            if not children:
                pid = os.fork()
                if pid == 0:
                    os.close(release_write)
                    ready, _, _ = select.select([release_read], [], [], 120)
                    os._exit(0 if ready else 1)
                children.append(pid)

        try:
            blendindex.build([3, 1], self.dir / "blend", progress=progress)
        finally:
            os.close(release_write)
            os.close(release_read)
        _, status = os.waitpid(children[0], 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)  # released, not timed out


class ThreadsTest(TempDirTest):
    def test_eight_threads_build_at_once(self):
        sizes = [30_000, 20_000, 10_000]
        expected = blendindex.build(sizes, self.dir / "reference", progress=False).tolist()
        results = {}

        def build(number):
            try:
                index = blendindex.build(sizes, self.dir / f"thread-{number}", progress=False)
                results[number] = index.tolist() == expected
            except BaseException as error:  # reported by the assertion below
                results[number] = error

        threads = [threading.Thread(target=build, args=(number,)) for number in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(results, {number: True for number in range(8)})


class ReuseTest(TempDirTest):
    def build_counted(self, sizes, **arguments):
        """Builds with reuse and returns the index and whether the library built it (only a
        build calls the progress callable)."""
        calls = []
        index = blendindex.build(sizes, self.dir / "blend", reuse=True,
                                 progress=lambda done, total: calls.append(done), **arguments)
        return index, bool(calls)

    def test_four_processes_at_once_leave_one_build_and_map_it(self):
        prefix = str(self.dir / "blend")
        script = f"""
            import hashlib, os, sys
            import blendindex
            built = []
            sys.stdin.read()  # every process waits here until all have started
            index = blendindex.build([300_000, 100_000], {prefix!r}, reuse=True,
                                     progress=lambda done, total: built.append(done))
            print(bool(built), os.stat({prefix!r} + ".bin").st_ino,
                  hashlib.sha256(index.tobytes()).hexdigest())
            """
        start_read, start_write = os.pipe()
        try:
            processes = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)],
                                          stdin=start_read, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE) for _ in range(4)]
        finally:
            os.close(start_read)
            os.close(start_write)  # the end of their standard input: all start at once
        outcomes = []
        for process in processes:
            stdout, stderr = process.communicate(timeout=300)
            self.assertEqual(process.returncode, 0, stderr)
            outcomes.append(stdout.decode().split())
        self.assertEqual(sorted(built for built, _, _ in outcomes), ["False"] * 3 + ["True"])
        self.assertEqual(len({(inode, digest) for _, inode, digest in outcomes}), 1)
        self.assertTrue((self.dir / "blend.lock").exists())  # never removed

    def test_threads_of_one_process_take_turns_too(self):
        barrier = threading.Barrier(4)
        outcomes = []

        def build():
            barrier.wait()
            index, built = self.build_counted([200_000, 100_000])
            outcomes.append((built, index.tobytes() == expected))

        expected = blendindex.build([200_000, 100_000], self.dir / "reference",
                                    progress=False).tobytes()
        threads = [threading.Thread(target=build) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(sorted(outcomes), [(False, True)] * 3 + [(True, True)])

    def test_maps_the_same_index_and_rebuilds_any_other(self):
        first, built = self.build_counted([3, 1])
        self.assertTrue(built)
        inode = os.stat(self.dir / "blend.bin").st_ino
        again, built = self.build_counted([3, 1])
        self.assertFalse(built)
        self.assertEqual(again.tolist(), first.tolist())
        self.assertEqual(os.stat(self.dir / "blend.bin").st_ino, inode)

        cases = [
            ("other sizes", [1, 3], {}),
            ("a blend of them", [1, 3], {"epochs": [2, 1]}),
            ("another blend", [1, 3], {"epochs": [2, 2]}),
            ("weights", [1, 3], {"weights": [1, 1], "samples": 8}),
            ("plain again", [1, 3], {}),
        ]
        for what, sizes, arguments in cases:
            with self.subTest(what):
                index, built = self.build_counted(sizes, **arguments)
                self.assertTrue(built)
                self.assertEqual(index.tolist(),
                                 blendindex.build(sizes, self.dir / "fresh", progress=False,
                                                  **arguments).tolist())
                _, built = self.build_counted(sizes, **arguments)
                self.assertFalse(built)

    def test_rebuilds_an_index_that_is_not_complete(self):
        damages = [
            ("no meta file", lambda: (self.dir / "blend.meta.json").unlink()),
            ("index cut short", lambda: os.truncate(self.dir / "blend.bin", 16)),
            ("other counts in the input", lambda: (self.dir / "blend.input.json").write_text(
                "[3, 1]")),
            ("no input file", lambda: (self.dir / "blend.input.json").unlink()),
            ("a blend description left over",
             lambda: (self.dir / "blend.blend.json").write_bytes(
                 blendindex.plan_blend([3, 1], epochs=[1, 1]).to_json())),
        ]
        for what, damage in damages:
            with self.subTest(what):
                self.build_counted([3, 1])
                damage()
                index, built = self.build_counted([3, 1])
                self.assertTrue(built)
                self.assertEqual(len(index), 4)


class LockWaitTest(TempDirTest):
    """A reuse build whose lock another holds: it says so once, and takes the lock when it is
    let go, or stops at a Ctrl-C without waiting for it."""

    def waiting_child(self):
        prefix = self.dir / "blend"
        lock = os.open(f"{prefix}.lock", os.O_CREAT | os.O_RDWR, 0o666)
        self.addCleanup(os.close, lock)
        fcntl.flock(lock, fcntl.LOCK_EX)
        process = child(f"""
            import blendindex
            try:
                index = blendindex.build([3, 1], {str(prefix)!r}, reuse=True)
                print(len(index))
            except KeyboardInterrupt:
                print("interrupted")
            """)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        # The child's first line; a wait that says nothing fails the test instead of hanging it.
        ready, _, _ = select.select([process.stderr], [], [], 120)
        self.assertTrue(ready, "the build waits without saying so")
        line = process.stderr.readline().decode()
        self.assertEqual(line, f"blendindex: Waiting for {prefix}.lock, held by another build.\n")
        return process, lock

    def test_the_wait_is_said_once_and_ends_when_the_lock_is_let_go(self):
        process, lock = self.waiting_child()
        fcntl.flock(lock, fcntl.LOCK_UN)
        stdout, stderr = process.communicate(timeout=300)
        self.assertEqual((process.returncode, stdout), (0, b"4\n"), stderr)
        self.assertEqual(stderr.decode(), "\rblendindex:   0% 0/4\rblendindex: 100% 4/4\n")

    def test_ctrl_c_ends_the_wait(self):
        process, _ = self.waiting_child()
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=300)
        self.assertEqual((process.returncode, stdout, stderr), (0, b"interrupted\n", b""))
        self.assertFalse((self.dir / "blend.meta.json").exists())


class DirectoryMovedTest(TempDirTest):
    def test_a_build_maps_what_it_wrote_when_its_directory_is_moved_or_replaced(self):
        sizes = [300_000, 100_000]
        expected = blendindex.build(sizes, self.dir / "reference", progress=False).tolist()

        def replace_by_an_empty_directory():
            (self.dir / "out").mkdir()

        def replace_by_another_index():
            (self.dir / "other").mkdir()
            blendindex.build([5], self.dir / "other" / "blend", progress=False)
            (self.dir / "other").rename(self.dir / "out")

        cases = [("moved", lambda: None, False), ("moved, a reuse build", lambda: None, True),
                 ("replaced by an empty directory", replace_by_an_empty_directory, False),
                 ("replaced by another index", replace_by_another_index, False),
                 ("replaced by another index, a reuse build", replace_by_another_index, True)]
        for what, replace, reuse in cases:
            with self.subTest(what):
                shutil.rmtree(self.dir / "moved", ignore_errors=True)
                shutil.rmtree(self.dir / "out", ignore_errors=True)
                (self.dir / "out").mkdir()
                moves = []

                def progress(done, total):
                    if not moves:  # at the first report, when the files are open
                        (self.dir / "out").rename(self.dir / "moved")
                        replace()
                        moves.append(done)

                index = blendindex.build(sizes, self.dir / "out" / "blend", progress=progress,
                                         reuse=reuse)
                self.assertEqual(moves, [0])
                self.assertEqual(index.tolist(), expected)
                self.assertEqual(blendindex.load(self.dir / "moved" / "blend").tolist(),
                                 expected)


class NotebookTest(TempDirTest):
    def test_a_kernel_shows_the_line_without_control_sequences(self):
        # The notebook client's messaging library runs threads that ThreadSanitizer, preloaded for
        # the instrumented library, reports on in code that is not ours.
        if "libtsan" in os.environ.get("LD_PRELOAD", ""):
            self.skipTest("the notebook client's own threads are not ThreadSanitizer-clean")
        try:
            import nbclient
            import nbformat
            import ipykernel  # noqa: F401  (the kernel runs it)
        except ImportError as error:
            self.skipTest(f"no notebook client or kernel: {error}")
        # A kernel of this very interpreter, found through JUPYTER_PATH, and its connection files
        # in the temporary directory; the kernel inherits the library and a preloaded runtime.
        kernel_dir = self.dir / "jupyter" / "kernels" / "blendindex-test"
        kernel_dir.mkdir(parents=True)
        (kernel_dir / "kernel.json").write_text(json.dumps({
            "argv": [sys.executable, "-Xfrozen_modules=off", "-m", "ipykernel_launcher", "-f",
                     "{connection_file}"],
            "display_name": "blendindex test", "language": "python"}))
        environment = {"JUPYTER_PATH": str(self.dir / "jupyter"),
                       "JUPYTER_RUNTIME_DIR": str(self.dir / "runtime"),
                       "JUPYTER_PLATFORM_DIRS": "1"}
        saved = {name: os.environ.get(name) for name in environment}
        os.environ.update(environment)
        self.addCleanup(lambda: [os.environ.pop(name) if value is None
                                 else os.environ.__setitem__(name, value)
                                 for name, value in saved.items()])

        cells = [f"""
            import sys
            sys.path.insert(0, {PACKAGE_DIR!r})
            import blendindex
            index = blendindex.build([3, 1], {str(self.dir / name)!r}, progress={mode})
            """ for name, mode in (("line", "True"), ("tqdm", '"tqdm"'))]
        notebook = nbformat.v4.new_notebook(
            cells=[nbformat.v4.new_code_cell(textwrap.dedent(cell)) for cell in cells])
        client = nbclient.NotebookClient(notebook, kernel_name="blendindex-test", timeout=240,
                                         startup_timeout=120,
                                         resources={"metadata": {"path": str(self.dir)}})
        try:
            client.execute()
        except RuntimeError as error:  # the kernel did not start or died
            self.skipTest(f"no kernel: {error}")

        def text(cell):
            return "".join(output.get("text", "") for output in cell.outputs
                           if output.output_type == "stream")

        line, bar = (text(cell) for cell in notebook.cells)
        self.assertNotIn("\x1b", line)
        self.assertTrue(line.endswith("\rblendindex: 100% 4/4\n"), repr(line))
        self.assertNotIn("\x1b", bar)
        self.assertIn("| 4/4 [", bar)
        self.assertEqual(len(blendindex.load(self.dir / "tqdm")), 4)


if __name__ == "__main__":
    unittest.main()
