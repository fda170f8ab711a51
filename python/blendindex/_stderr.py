"""Reading descriptor 2 through a pipe while the library runs.

The library writes its progress line and its diagnostics to descriptor 2. A notebook, or a test
that captures output, replaces sys.stderr and never sees descriptor 2; and a failed build must
carry the library's diagnostic in its exception, also when descriptor 2 is a terminal. So for the
length of a call descriptor 2 is always the write end of a pipe. A thread drains the pipe while the
call runs, so that the library never blocks on a full pipe, and passes every piece on at once: to
sys.stderr when that is some other stream than descriptor 2, else to the original descriptor 2,
whose bytes are then exactly those the library wrote. What is not the progress display is kept for
the exception.

Descriptor 2 belongs to the whole process, so calls redirect it one at a time: a build on another
thread waits for the one that runs. Output that other code writes to descriptor 2 meanwhile takes
the same way and is forwarded alike.
"""

import codecs
import contextlib
import fcntl
import os
import re
import select
import signal
import sys
import threading
from typing import Callable, Optional, TextIO, Tuple, TypeVar

Result = TypeVar("Result")

_redirect_lock = threading.Lock()

_READ_SIZE = 65536
# The kept text is for an exception's message: a stream of foreign output must not grow it forever.
_KEPT_LIMIT = 1 << 20

# The progress display's writes: a redraw hides the cursor, draws and shows the cursor again; a
# final line starts at column 1 and ends with a line feed. Everything else is a diagnostic.
_HIDE_CURSOR = b"\x1b[?25l"
_SHOW_CURSOR = b"\x1b[?25h"
_COLUMN_1 = b"\x1b[1G"
_PROGRESS_WRITE = re.compile(
    re.escape(_HIDE_CURSOR) + rb".*?" + re.escape(_SHOW_CURSOR)
    + b"|" + re.escape(_COLUMN_1) + rb"[^\x1b\n]*\n",
    re.DOTALL,
)
_CONTROL_SEQUENCE = re.compile(rb"\x1b\[[0-?]*[ -/]*[@-~]")


class ProgressFilter:
    """Takes the bytes written to descriptor 2 in pieces of any size and keeps all but the
    progress display's writes, which may be cut anywhere between two pieces."""

    def __init__(self) -> None:
        self._pending = b""
        self._kept = bytearray()

    def feed(self, piece: bytes) -> None:
        data = self._pending + piece
        position = 0
        while position < len(data):
            escape = data.find(b"\x1b", position)
            if escape < 0:
                self._keep(data[position:])
                position = len(data)
                break
            self._keep(data[position:escape])
            position = escape
            match = _PROGRESS_WRITE.match(data, position)
            if match:
                position = match.end()
            elif len(data) - position <= _KEPT_LIMIT and _may_become_progress_write(
                data[position:]
            ):
                break
            else:
                self._keep(data[position : position + 1])
                position += 1
        self._pending = data[position:]

    def text(self) -> str:
        """What was kept, with what is still pending (a write that never finished), its control
        sequences removed and its lines stripped; empty lines are dropped."""
        kept = _CONTROL_SEQUENCE.sub(b"", bytes(self._kept) + self._pending)
        lines = (line.strip() for line in kept.decode("utf-8", "replace").splitlines())
        return "\n".join(line for line in lines if line)

    def _keep(self, data: bytes) -> None:
        self._kept += data
        if len(self._kept) > _KEPT_LIMIT:
            del self._kept[: len(self._kept) - _KEPT_LIMIT]


def _may_become_progress_write(pending: bytes) -> bool:
    for start in (_HIDE_CURSOR, _COLUMN_1):
        if start.startswith(pending):
            return True
    if pending.startswith(_HIDE_CURSOR):
        return _SHOW_CURSOR not in pending
    if pending.startswith(_COLUMN_1):
        rest = pending[len(_COLUMN_1):]
        return b"\x1b" not in rest and b"\n" not in rest
    return False


def _is_descriptor_2(stream: Optional[TextIO]) -> bool:
    try:
        return stream is not None and stream.fileno() == 2
    except (AttributeError, OSError, ValueError):
        # No descriptor at all (io.StringIO, a notebook's stream), or a closed stream.
        return False


def _above_standard_streams(descriptor: int) -> int:
    """The descriptor moved to 3 or above, so that a closed descriptor 2 (or 0 or 1) is never
    taken by the pipe itself."""
    if descriptor > 2:
        return descriptor
    moved = fcntl.fcntl(descriptor, fcntl.F_DUPFD_CLOEXEC, 3)
    os.close(descriptor)
    return moved


def _pipe() -> Tuple[int, int]:
    read_end, write_end = os.pipe()
    return _above_standard_streams(read_end), _above_standard_streams(write_end)


class _Forwarder:
    """Passes the captured bytes on as they come: as text to a Python stream, or as they are to a
    descriptor. A destination that fails is given up for the rest of the call."""

    def __init__(self, stream: Optional[TextIO] = None, descriptor: Optional[int] = None) -> None:
        self._stream = stream
        self._descriptor = descriptor
        self._decoder = codecs.getincrementaldecoder("utf-8")("replace")

    def write(self, data: bytes, final: bool = False) -> None:
        if self._stream is not None:
            text = self._decoder.decode(data, final)
            try:
                if text:
                    self._stream.write(text)
                self._stream.flush()
            except Exception:  # a stream of any kind, which may fail in any way
                self._stream = None
        elif self._descriptor is not None:
            view = memoryview(data)
            try:
                while view:
                    view = view[os.write(self._descriptor, view) :]
            except OSError:
                self._descriptor = None


class _Drain(threading.Thread):
    def __init__(self, read_end: int, stop_read_end: int, forwarder: _Forwarder) -> None:
        super().__init__(name="blendindex-stderr", daemon=True)
        self._read_end = read_end
        self._stop_read_end = stop_read_end
        self._forwarder = forwarder
        self.filter = ProgressFilter()

    def run(self) -> None:
        # A broken original standard error must not end the process through this thread; the
        # library guards its own writes the same way.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGPIPE})
        poller = select.poll()
        poller.register(self._read_end, select.POLLIN)
        poller.register(self._stop_read_end, select.POLLIN)
        while True:
            ready = {descriptor for descriptor, _ in poller.poll()}
            if self._read_end in ready:
                self._read()
            elif self._stop_read_end in ready:
                # The call has returned, so all it wrote is in the pipe by now: read that, without
                # waiting for other writers that may hold the pipe for longer (a child process
                # started meanwhile by another thread, say).
                while self._read():
                    pass
                break
        self._forwarder.write(b"", final=True)

    def _read(self) -> bool:
        """Reads and passes on what the pipe holds, up to _READ_SIZE bytes; False when it is
        empty. The pipe never ends before the stop, as its write end stays open until then."""
        try:
            data = os.read(self._read_end, _READ_SIZE)
        except BlockingIOError:
            return False
        self.filter.feed(data)
        self._forwarder.write(data)
        return bool(data)


def call_with_stderr_captured(call: Callable[[], Result]) -> Tuple[Result, str]:
    """Runs call with descriptor 2 read through a pipe, and returns its result with the text it
    wrote there apart from the progress display (ProgressFilter.text)."""
    with _redirect_lock, contextlib.ExitStack() as descriptors:
        stream = sys.stderr
        try:
            # Text written to the stream earlier must not arrive in the pipe.
            if stream is not None:
                stream.flush()
        except Exception:
            pass
        try:
            original: Optional[int] = fcntl.fcntl(2, fcntl.F_DUPFD_CLOEXEC, 3)
            inheritable = os.get_inheritable(2)
        except OSError:
            # Descriptor 2 is closed: the diagnostic still reaches the exception, and descriptor 2
            # is closed again afterwards.
            original = None
            inheritable = True
        else:
            descriptors.callback(os.close, original)
        read_end, write_end = _pipe()
        descriptors.callback(os.close, read_end)
        descriptors.callback(os.close, write_end)
        stop_read_end, stop_write_end = _pipe()
        descriptors.callback(os.close, stop_read_end)
        descriptors.callback(os.close, stop_write_end)
        os.set_blocking(read_end, False)

        if _is_descriptor_2(stream) or stream is None:
            forwarder = _Forwarder(descriptor=original)
        else:
            forwarder = _Forwarder(stream=stream)
        drain = _Drain(read_end, stop_read_end, forwarder)
        drain.start()
        try:
            os.dup2(write_end, 2, inheritable)
            try:
                result = call()
            finally:
                if original is None:
                    os.close(2)
                else:
                    os.dup2(original, 2, inheritable)
        finally:
            os.write(stop_write_end, b"\0")
            drain.join()
        return result, drain.filter.text()
