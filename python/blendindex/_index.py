"""Building and mapping an index: PREFIX.input.json, PREFIX.bin and PREFIX.meta.json, and for a
weighted or upsampled blend PREFIX.blend.json."""

import contextlib
import ctypes
import fcntl
import json
import os
import signal
import stat
import threading
from typing import Iterable, Iterator, List, Optional, Tuple, Union

import numpy as np

from . import _blend, _library, _meta, _progress

RECORD_DTYPE = np.dtype("<u8")
RECORD_SIZE = 2 * RECORD_DTYPE.itemsize
_BLEND_FILE_LIMIT = 256 << 20

Prefix = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class BlendIndexError(Exception):
    """An index could not be built, or the files of a prefix do not form a complete index.

    When a build failed, the text is the library's message alone, which is also diagnostic
    ("Failed to create blended data set index bin file.: Is a directory (os error 21)"), and status
    is the library's status code (blendindex.h: 3 for an I/O error, ...). Both are None for the
    other faults.
    """

    def __init__(
        self, message: str, diagnostic: Optional[str] = None, status: Optional[int] = None
    ) -> None:
        super().__init__(message)
        self.diagnostic = diagnostic
        self.status = status


def _prefix_bytes(prefix: Prefix) -> bytes:
    # os.fsencode takes str, bytes and os.PathLike alike, and undoes the file system's decoding.
    base = os.fsencode(prefix)
    if b"\0" in base:
        # No file name can hold it; the library would be handed a prefix that the system cuts.
        raise ValueError(f"the prefix {prefix!r} holds a NUL byte")
    return base


def _read_regular_file(path: bytes) -> bytes:
    """The contents of a small regular file; OSError for anything else. Opened without blocking,
    so that a FIFO in the file's place is refused instead of waited on."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with open(descriptor, "rb") as file:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise OSError(f"{os.fsdecode(path)} is not a regular file")
        return file.read()


def _read_meta(path: bytes, prefix: Prefix) -> int:
    # The rules and messages are those of the tool's reader (see _meta), so that the two never
    # disagree on a file.
    try:
        text = _meta.read_regular_file(path, _meta.META_FILE_LIMIT)
    except FileNotFoundError:
        raise BlendIndexError(
            f"{os.fsdecode(path)}: no meta file, so the index of prefix {prefix!r} is incomplete"
        ) from None
    except (OSError, _meta.ReadError) as error:
        raise BlendIndexError(f"{os.fsdecode(path)}: cannot read: {error}") from None
    try:
        return _meta.parse_meta(text)
    except _meta.MetaError as error:
        raise BlendIndexError(f"{os.fsdecode(path)}: {error}") from None


def read_blend(prefix: Prefix) -> Optional[_blend.Blend]:
    """The description of a weighted or upsampled index from PREFIX.blend.json: its sizes, the
    counts of records, and the weights and samples or the epochs. None for a plain index, which
    has no such file. Raises BlendIndexError when the file cannot be read or is malformed."""
    path = _blend.blend_path(_prefix_bytes(prefix))
    try:
        # A description holds a few numbers per dataset, like the input file.
        text = _meta.read_regular_file(path, _BLEND_FILE_LIMIT)
    except FileNotFoundError:
        return None
    except (OSError, _meta.ReadError) as error:
        raise BlendIndexError(f"{os.fsdecode(path)}: cannot read: {error}") from None
    try:
        return _blend.parse_blend(text)
    except ValueError as error:
        raise BlendIndexError(f"{os.fsdecode(path)}: not a blend description: {error}") from None


def _recorded_sizes(base: bytes, blend: Optional[_blend.Blend]) -> Tuple[bytes, List[int]]:
    """The sizes an index was built from and the file that holds them: the blend description,
    else PREFIX.input.json (which for a blend holds the counts instead)."""
    if blend is not None:
        return _blend.blend_path(base), list(blend.sizes)
    path = base + b".input.json"
    try:
        found = json.loads(_read_regular_file(path))
    except (OSError, ValueError) as error:
        raise BlendIndexError(f"{os.fsdecode(path)}: cannot read: {error}") from None
    if not isinstance(found, list) or not all(
        type(size) is int and 0 <= size <= _blend.MAX_COUNT for size in found
    ):
        raise BlendIndexError(f"{os.fsdecode(path)}: expected an array of unsigned sizes")
    return path, found


def index_sizes(prefix: Prefix) -> List[int]:
    """The sizes of the datasets that the index of prefix was built from; BlendIndexError when
    the file that holds them does not read."""
    return _recorded_sizes(_prefix_bytes(prefix), read_blend(prefix))[1]


def _check_sizes(base: bytes, blend: Optional[_blend.Blend], sizes: Iterable[object]) -> None:
    """Refuses an index of other sizes than the given ones."""
    wanted = _blend.unsigned_sizes(sizes)
    path, found = _recorded_sizes(base, blend)
    if found != wanted:
        raise BlendIndexError(
            f"{os.fsdecode(path)}: the index is of the sizes {found}, not {wanted}"
        )


def load(prefix: Prefix, sizes: Optional[Iterable[object]] = None) -> np.memmap:
    """Maps the index of prefix read-only, after checking its meta file and its file size, and
    PREFIX.blend.json when there is one (read_blend gives it).

    Returns a numpy.memmap of shape (total_count, 2) and dtype '<u8'. Raises BlendIndexError when
    the meta file is missing or wrong (it is read by the same rules as the blendindex tool's:
    strict JSON, no byte order mark, no key twice), a file is not a regular file (a FIFO or a
    device is refused without blocking), the index file does not hold total_count records, or the
    blend description does not read or its counts do not add up to total_count; and, when sizes
    are given, when the index is of other sizes (those of its blend description, for a blend).
    """
    base = _prefix_bytes(prefix)
    total = _read_meta(base + b".meta.json", prefix)
    index_path = base + b".bin"
    # Opened without blocking and checked before it is mapped, so that a FIFO or a device at the
    # name is refused instead of hanging; the mapping is made from the same open file.
    try:
        file = os.fdopen(os.open(index_path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC), "rb")
    except OSError as error:
        raise BlendIndexError(f"{os.fsdecode(index_path)}: cannot read: {error}") from None
    with file:
        info = os.fstat(file.fileno())
        if not stat.S_ISREG(info.st_mode):
            raise BlendIndexError(f"{os.fsdecode(index_path)}: cannot read: not a regular file")
        size = info.st_size
        if size != total * RECORD_SIZE:
            raise BlendIndexError(
                f"{os.fsdecode(index_path)}: expected {total * RECORD_SIZE} bytes "
                f"({RECORD_SIZE} x {total} records), found {size}"
            )
        blend = read_blend(prefix)
        if blend is not None and sum(blend.counts) != total:
            raise BlendIndexError(
                f"{os.fsdecode(_blend.blend_path(base))}: the counts add up to "
                f"{sum(blend.counts)}, but the index holds {total} records"
            )
        if sizes is not None:
            _check_sizes(base, blend, sizes)
        if total == 0:
            # mmap cannot map an empty file; an empty array viewed as a memmap keeps the type.
            empty = np.empty((0, 2), dtype=RECORD_DTYPE).view(np.memmap)
            empty.flags.writeable = False
            return empty
        return np.memmap(file, dtype=RECORD_DTYPE, mode="r", shape=(total, 2))


def _complete_index(
    base: bytes, counts: List[int], blend: Optional[_blend.Blend]
) -> Optional[np.memmap]:
    """The index at base when it is complete and of these counts and this blend, else None."""
    try:
        if _read_regular_file(base + b".input.json") != _blend.counts_json(counts):
            return None
    except OSError:
        return None
    try:
        description: Optional[bytes] = _read_regular_file(_blend.blend_path(base))
    except FileNotFoundError:
        description = None
    except OSError:
        return None
    if description != (None if blend is None else blend.to_json()):
        return None
    try:
        index = load(base)
    except BlendIndexError:
        return None
    return index if len(index) == sum(counts) else None


@contextlib.contextmanager
def _prefix_lock(base: bytes) -> Iterator[None]:
    """Holds the advisory lock on PREFIX.lock, which the blendindex tool takes too.

    The file is never removed: a builder that has just opened it would lock a file that no longer
    has the name, while the next one locks a new file, and both would build. flock belongs to the
    open file description, so each caller opens its own, and threads serialize as processes do."""
    path = base + b".lock"
    try:
        descriptor = os.open(path, os.O_CREAT | os.O_CLOEXEC | os.O_RDWR, 0o666)
    except OSError as error:
        raise BlendIndexError(f"{os.fsdecode(path)}: cannot open the lock file: {error}") from None
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        yield
    finally:
        os.close(descriptor)  # which releases the lock


class _Interrupts:
    """The SIGINTs that came while a build ran, held back until it has stopped."""

    def __init__(self, handler: object) -> None:
        self.handler = handler
        self.count = 0

    def deliver(self) -> None:
        """What the handler of the host would have done: KeyboardInterrupt for Python's own."""
        if self.count == 0:
            return
        if self.handler is signal.default_int_handler:
            raise KeyboardInterrupt
        assert callable(self.handler)
        self.handler(signal.SIGINT, None)


@contextlib.contextmanager
def _ctrl_c_cancels(cancel: "ctypes.c_int") -> Iterator[_Interrupts]:
    """While the build runs on the main thread, holds SIGINT's Python handler back; with Python's
    own handler, a Ctrl-C also sets the cancel flag, so that the build stops cleanly before
    KeyboardInterrupt is raised.

    Python runs a signal's handler in the first bytecode the main thread executes after it: during
    a build that is the entry of the progress callback, before any try block of it, where an
    exception could not be caught and ctypes would only print it. So the handler in place for the
    build raises nothing. Other threads never run a SIGINT handler, and a disposition that is no
    Python function (ignored, or the system's default) is left alone."""
    previous = signal.getsignal(signal.SIGINT)
    interrupts = _Interrupts(previous)
    if threading.current_thread() is not threading.main_thread() or not callable(previous):
        yield interrupts
        return

    def held_back(number: int, frame: object) -> None:
        if previous is signal.default_int_handler:
            cancel.value = 1
        interrupts.count += 1

    signal.signal(signal.SIGINT, held_back)
    try:
        yield interrupts
    finally:
        signal.signal(signal.SIGINT, previous)


def _run_build(
    sizes: List[int],
    base: bytes,
    blend: Optional[_blend.Blend],
    display: _progress.Display,
    writer_thread: bool,
) -> None:
    """blendindex_build with a progress callback that feeds display; raises what the callback
    caught (KeyboardInterrupt from a Ctrl-C, say), else BlendIndexError when the build failed."""
    library = _library.library()
    options = _library.sized(_library.BuildOptions)
    options.writer_thread = 1 if writer_thread else 0
    caught: List[BaseException] = []
    cancel = ctypes.c_int(0)
    options.cancel = ctypes.pointer(cancel)

    def report(context: object, done: int, total: int) -> int:
        if caught or cancel.value:
            return 1
        try:
            display.update(done, total)
        except BaseException as error:
            # The caller's callable, or KeyboardInterrupt from a handler that is not Python's own:
            # the build is cancelled cleanly and the exception raised once the call has returned.
            caught.append(error)
            return 1
        return 0

    # Kept by this name until the call returns: the library holds only its address.
    callback = _library.ProgressCallback(report)
    options.progress = _library.PROGRESS_CALLBACK
    options.progress_callback = callback
    if blend is not None and blend.weights is not None:
        factors = (ctypes.c_double * len(sizes))(*blend.weights)
        options.blend = _library.BLEND_WEIGHTED
        options.weights = factors
        options.samples = blend.samples
    elif blend is not None:
        assert blend.epochs is not None
        factors = (ctypes.c_double * len(sizes))(*blend.epochs)
        options.blend = _library.BLEND_EPOCHS
        options.epochs = factors
    size_array = (ctypes.c_uint64 * len(sizes))(*sizes)
    with _ctrl_c_cancels(cancel) as interrupts:
        status, message = _library.call_with_message(
            library.blendindex_build, size_array, len(size_array), base, len(base),
            ctypes.byref(options), repeatable=False,
        )
        display.close(status == _library.OK)
    interrupts.deliver()
    if caught:
        raise caught[0]
    if status != _library.OK:
        raise BlendIndexError(message, message, status)


def build(
    sizes: Iterable[object],
    prefix: Prefix,
    *,
    weights: Optional[Iterable[object]] = None,
    samples: Optional[object] = None,
    epochs: Optional[Iterable[object]] = None,
    progress: _progress.ProgressArgument = True,
    reuse: bool = False,
    writer_thread: bool = True,
) -> np.memmap:
    """Builds the index of datasets of the given sizes at prefix and maps it read-only.

    Plain, every sample of every dataset appears once. With weights and samples, the index holds
    samples records, dataset i's share in proportion to weights[i]; with epochs, dataset i gets
    sizes[i] * epochs[i] records, rounded to the nearest integer. A record (d, j) of such a blend
    stands for sample j mod sizes[d] (sample_indexes), and PREFIX.blend.json describes it
    (read_blend); a plain build removes a blend description left by an earlier build.

    progress: True draws a line on sys.stderr, "tqdm" a tqdm.auto bar (a widget in a notebook),
    False nothing, and a callable is called as progress(done, total). The library itself writes
    nothing to standard error. An exception in the callable, or KeyboardInterrupt from Ctrl-C,
    cancels the build, which leaves no meta file, and is raised once it has stopped.

    reuse: when the prefix already holds a complete index of these sizes and this blend, map it
    instead of building. Builders of one prefix with reuse take turns on PREFIX.lock (as the tool
    does), so that of several ranks or threads that start at once, one builds and the others map
    its index.

    writer_thread: the library writes the index on a second thread while the calling thread
    draws the records, which overlaps the two; the files are the same either way. False runs the
    whole build on the calling thread.

    prefix is used byte for byte as the start of the file names (str, bytes or os.PathLike); its
    directory must exist. Raises ValueError (TypeError for sizes that are not integers) before
    anything is written when the arguments make no index, and BlendIndexError, whose text is the
    library's message, when the library did not complete the index.
    """
    size_list = _blend.unsigned_sizes(sizes)  # read once: sizes may be an iterator
    if not size_list:
        raise ValueError("build needs at least one size")
    blend, counts = _blend.planned_counts(size_list, weights=weights, samples=samples,
                                          epochs=epochs)
    base = _prefix_bytes(prefix)
    display = _progress.display_for(progress)
    if not reuse:
        _run_build(size_list, base, blend, display, writer_thread)
        return load(base)
    index = _complete_index(base, counts, blend)
    if index is not None:
        return index
    with _prefix_lock(base):
        # Another builder may have finished while this one waited.
        index = _complete_index(base, counts, blend)
        if index is None:
            _run_build(size_list, base, blend, display, writer_thread)
            index = load(base)
    return index
