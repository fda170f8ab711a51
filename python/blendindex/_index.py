"""Building and mapping an index: PREFIX.input.json, PREFIX.bin and PREFIX.meta.json, and for a
weighted or upsampled blend PREFIX.blend.json."""

import contextlib
import ctypes
import fcntl
import os
import signal
import stat
import threading
from typing import Iterable, Iterator, List, Optional, Union

import numpy as np

from . import _blend, _library, _progress, _values

RECORD_DTYPE = np.dtype("<u8")
RECORD_SIZE = 2 * RECORD_DTYPE.itemsize

Prefix = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class BlendIndexError(Exception):
    """An index could not be built, or the files of a prefix do not form a complete index.

    When the library refused (a build that failed, or the files of an index that load() or
    read_blend() found wrong), the text is the library's message alone, which is also diagnostic
    ("Failed to create blended data set index bin file.: Is a directory (os error 21)",
    "out/x.input.json: line 1: nesting is too deep"), and status is the library's status code
    (blendindex.h: 3 for an I/O error, 8 for a bad index, ...). Both are None for the faults
    found in Python (an index that cannot be mapped, say).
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


class _OpenIndex:
    """An index that blendindex_index_open checked (meta, input, blend description and the index
    file's length, by the library's rules for every face), with PREFIX.bin open; closed at the
    end of a with block."""

    def __init__(self, base: bytes) -> None:
        library = _library.library()
        handle = ctypes.c_void_p()
        status, message = _library.call_with_message(
            library.blendindex_index_open, base, len(base), ctypes.byref(handle)
        )
        if status != _library.OK:
            # The message starts with the file's name: it is the whole story for the caller.
            raise BlendIndexError(message, message, status)
        self._library = library
        self._handle = handle.value
        self.base = base

    def __enter__(self) -> "_OpenIndex":
        return self

    def __exit__(self, *exception: object) -> None:
        self._library.blendindex_index_close(self._handle)

    @property
    def total(self) -> int:
        return self._library.blendindex_index_total(self._handle)

    def _array(self, accessor: str) -> np.ndarray:
        """A copy of one of the index's arrays of one value per dataset."""
        count = self._library.blendindex_index_dataset_count(self._handle)
        pointer = getattr(self._library, accessor)(self._handle)
        if count == 0 or not pointer:
            return np.zeros(0)
        return np.ctypeslib.as_array(pointer, shape=(count,)).copy()

    @property
    def sizes(self) -> np.ndarray:
        """The datasets' sizes: the blend description's, else the input file's counts."""
        return self._array("blendindex_index_sizes")

    def blend(self) -> Optional[_blend.Blend]:
        kind = self._library.blendindex_index_blend(self._handle)
        if kind == _library.BLEND_PLAIN:
            return None
        sizes = tuple(self.sizes.tolist())
        counts = tuple(self._array("blendindex_index_counts").tolist())
        if kind == _library.BLEND_WEIGHTED:
            return _blend.Blend(
                sizes=sizes, counts=counts,
                weights=tuple(self._array("blendindex_index_weights").tolist()),
                samples=self._library.blendindex_index_samples(self._handle),
            )
        return _blend.Blend(sizes=sizes, counts=counts,
                            epochs=tuple(self._array("blendindex_index_epochs").tolist()))

    def mapped(self) -> np.memmap:
        """PREFIX.bin, the file whose length the library checked, mapped read-only as
        (total, 2) records; BlendIndexError when this process cannot map it."""
        total = self.total
        if total == 0:
            # mmap cannot map an empty file; an empty array viewed as a memmap keeps the type.
            empty = np.empty((0, 2), dtype=RECORD_DTYPE).view(np.memmap)
            empty.flags.writeable = False
            return empty
        # The mapping holds a descriptor of its own; the index's stays the library's.
        with os.fdopen(self._library.blendindex_index_fd(self._handle), "rb",
                       closefd=False) as file:
            try:
                return np.memmap(file, dtype=RECORD_DTYPE, mode="r", shape=(total, 2))
            except OSError as error:
                # ENOMEM under a limit of the address space, say: the files are sound, but this
                # process cannot map them.
                raise BlendIndexError(
                    f"{os.fsdecode(self.base + b'.bin')}: cannot map: {error}"
                ) from None


def read_blend(prefix: Prefix) -> Optional[_blend.Blend]:
    """The description of a weighted or upsampled index from PREFIX.blend.json: its sizes, the
    counts of records, and the weights and samples or the epochs. None for a plain index, which
    has no such file. The whole index is checked as load() checks it, and BlendIndexError raised
    when it is incomplete or any of its files is wrong."""
    with _OpenIndex(_prefix_bytes(prefix)) as index:
        return index.blend()


def _check_sizes(index: _OpenIndex, sizes: Iterable[object]) -> None:
    """Refuses an index of other sizes than the given ones: those of the blend description, else
    those of PREFIX.input.json (which for a blend holds the counts instead)."""
    wanted = _values.unsigned_array(sizes)
    found = index.sizes
    if not np.array_equal(found, wanted):
        suffix = b".input.json" if index.blend() is None else b".blend.json"
        raise BlendIndexError(
            f"{os.fsdecode(index.base + suffix)}: the index is of the sizes {found.tolist()}, "
            f"not {wanted.tolist()}"
        )


def load(prefix: Prefix, sizes: Optional[Iterable[object]] = None) -> np.memmap:
    """Maps the index of prefix read-only, after the library has checked its files: the meta
    file, the input file, PREFIX.blend.json when there is one (read_blend gives it) and the
    index file's length.

    Returns a numpy.memmap of shape (total_count, 2) and dtype '<u8'. Raises BlendIndexError, with
    the library's message (which starts with the file's name), when a file is missing, is not a
    regular file (a FIFO or a device is refused without blocking), is not strict JSON (no byte
    order mark, no key twice, no NaN, nesting at most 64 deep) or disagrees with the others (the
    input sizes must add up to total_count, the index file must hold total_count records, the
    blend description's counts must be the input's), or when a name was replaced while the files
    were opened (a rebuild, say); and, when sizes are given, when the index is of other sizes
    (those of its blend description, for a blend).
    """
    with _OpenIndex(_prefix_bytes(prefix)) as index:
        if sizes is not None:
            _check_sizes(index, sizes)
        return index.mapped()


def _read_regular_file(path: bytes) -> bytes:
    """The contents of a small regular file; OSError for anything else. Opened without blocking,
    so that a FIFO in the file's place is refused instead of waited on."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with open(descriptor, "rb") as file:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise OSError(f"{os.fsdecode(path)} is not a regular file")
        return file.read()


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
def _directory_pinned(base: bytes) -> Iterator[bytes]:
    """The prefix base as a name under /proc/self/fd of a descriptor of its directory, held for
    the length of the block.

    A build and the mapping of what it wrote both go through it, so that they reach the one
    directory even when it is moved or replaced by another in the meantime: mapped by its path,
    the index would be missing, or another. Without /proc, or when the directory cannot be
    opened (the build then says why), the block gets base itself."""
    directory, name = os.path.split(base)
    try:
        descriptor = os.open(directory or b".", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        yield base
        return
    try:
        pinned = b"/proc/self/fd/%d" % descriptor
        yield pinned + b"/" + name if os.path.isdir(pinned) else base
    finally:
        os.close(descriptor)


def _map_built(pinned: bytes, base: bytes, prefix: Prefix) -> np.memmap:
    """The index that a completed build wrote at pinned (see _directory_pinned), mapped; a
    BlendIndexError that says the build completed when it cannot be mapped."""
    try:
        return load(pinned)
    except BlendIndexError as error:
        # The message names the files by the pinned name, which means nothing to the caller.
        message = str(error).replace(os.fsdecode(pinned), os.fsdecode(base))
        message = message.replace(repr(pinned), repr(prefix))
        raise BlendIndexError(
            f"The build completed, but its index cannot be mapped: {message}"
        ) from None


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
    plan: _blend.Plan,
    base: bytes,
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
    if plan.weights is not None:
        options.blend = _library.BLEND_WEIGHTED
        options.weights = _library.double_pointer(plan.weights)
        options.samples = plan.samples
    elif plan.epochs is not None:
        options.blend = _library.BLEND_EPOCHS
        options.epochs = _library.double_pointer(plan.epochs)
    with _ctrl_c_cancels(cancel) as interrupts:
        status, message = _library.call_with_message(
            library.blendindex_build, _library.uint64_pointer(plan.sizes), len(plan.sizes),
            base, len(base),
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
    size_array = _values.unsigned_array(sizes)  # read once: sizes may be an iterator
    if not len(size_array):
        raise ValueError("build needs at least one size")
    plan = _blend.planned(size_array, weights=weights, samples=samples, epochs=epochs)
    blend = plan.blend()
    counts = plan.counts.tolist()
    base = _prefix_bytes(prefix)
    display = _progress.display_for(progress)
    if not reuse:
        with _directory_pinned(base) as pinned:
            _run_build(plan, pinned, display, writer_thread)
            return _map_built(pinned, base, prefix)
    index = _complete_index(base, counts, blend)
    if index is not None:
        return index
    with _prefix_lock(base):
        # Another builder may have finished while this one waited.
        index = _complete_index(base, counts, blend)
        if index is None:
            with _directory_pinned(base) as pinned:
                _run_build(plan, pinned, display, writer_thread)
                index = _map_built(pinned, base, prefix)
    return index
