"""Building and mapping an index: PREFIX.input.json, PREFIX.bin and PREFIX.meta.json, and for a
weighted or upsampled blend PREFIX.blend.json."""

import contextlib
import ctypes
import os
import signal
import threading
import time
from typing import Callable, Iterable, Iterator, List, Optional, Union

import numpy as np

from . import _blend, _library, _progress, _values

RECORD_DTYPE = np.dtype("<u8")

Prefix = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# The most threads that a build takes, as the library does.
MAX_THREADS = 1024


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

    @property
    def _kind(self) -> int:
        return self._library.blendindex_index_blend(self._handle)

    @property
    def blended(self) -> bool:
        return self._kind != _library.BLEND_PLAIN

    def blend(self) -> Optional[_blend.Blend]:
        kind = self._kind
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
            except (OSError, ValueError) as error:
                # ENOMEM under a limit of the address space, say: the files are sound, but this
                # process cannot map them. ValueError: the file was cut short since its check.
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


# Lists of sizes up to this long are quoted whole in a refusal of sizes=.
_SIZES_QUOTED = 16


def _check_sizes(index: _OpenIndex, sizes: Iterable[object]) -> None:
    """Refuses an index of other sizes than the given ones: those of the blend description, else
    those of PREFIX.input.json (which for a blend holds the counts instead)."""
    wanted = _values.unsigned_array(sizes)
    found = index.sizes
    if np.array_equal(found, wanted):
        return
    path = os.fsdecode(index.base + (b".blend.json" if index.blended else b".input.json"))
    if max(len(found), len(wanted)) <= _SIZES_QUOTED:
        difference = f"the sizes {found.tolist()}, not {wanted.tolist()}"
    elif len(found) != len(wanted):
        difference = f"{len(found)} sizes, not {len(wanted)}"
    else:
        # A million sizes make no message: the first that differs says enough.
        d = int(np.flatnonzero(found != wanted)[0])
        difference = f"the size {int(found[d])} for dataset {d}, not {int(wanted[d])}"
    raise BlendIndexError(f"{path}: the index is of {difference}")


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


def _map_built(pinned: bytes, base: bytes) -> np.memmap:
    """The index that a completed build wrote at pinned (see _directory_pinned), mapped; a
    BlendIndexError that says the build completed when it cannot be mapped."""
    try:
        return load(pinned)
    except BlendIndexError as error:
        # The message names the files by the pinned name, which means nothing to the caller.
        message = str(error).replace(os.fsdecode(pinned), os.fsdecode(base))
        raise BlendIndexError(
            f"The build completed, but its index cannot be mapped: {message}"
        ) from None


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

    cancels = previous is signal.default_int_handler

    def held_back(number: int, frame: object) -> None:
        if cancels:
            cancel.value = 1
        interrupts.count += 1

    signal.signal(signal.SIGINT, held_back)
    try:
        if cancels:
            with _wakeups_cancel(cancel):
                yield interrupts
        else:
            yield interrupts
    finally:
        signal.signal(signal.SIGINT, previous)


# Written to the wakeup pipe to end its watch: no signal has the number 0.
_END_OF_WAKEUPS = b"\0"


@contextlib.contextmanager
def _wakeups_cancel(cancel: "ctypes.c_int") -> Iterator[None]:
    """Sets the cancel flag at the moment a SIGINT arrives, from a thread that reads Python's
    wakeup descriptor, for the length of the block (on the main thread).

    held_back runs only once the main thread executes bytecode, which during a build is the next
    progress callback; a build that waits for another's lock calls none until it has the lock.
    Python's own signal handler writes the signal's number to the wakeup descriptor at once,
    whatever the main thread is doing. A descriptor set before (asyncio's, say) gets every byte
    forwarded and is set again afterwards."""
    read_end, write_end = os.pipe2(os.O_CLOEXEC | os.O_NONBLOCK)
    os.set_blocking(read_end, True)
    try:
        earlier = signal.set_wakeup_fd(write_end, warn_on_full_buffer=False)
    except (ValueError, OSError):
        os.close(read_end)
        os.close(write_end)
        yield
        return

    def watch() -> None:
        while True:
            data = os.read(read_end, 64)
            numbers, end, _ = data.partition(_END_OF_WAKEUPS)
            if signal.SIGINT in numbers:
                cancel.value = 1
            if earlier >= 0 and numbers:
                with contextlib.suppress(OSError):
                    os.write(earlier, numbers)
            if end or not data:
                return

    watcher = threading.Thread(target=watch, name="blendindex-interrupts", daemon=True)
    watcher.start()
    try:
        yield
    finally:
        signal.set_wakeup_fd(earlier)
        # A byte that is no signal's number ends the watch. The write end may live on in a child
        # forked meanwhile, so its closing would not.
        while True:
            try:
                os.write(write_end, _END_OF_WAKEUPS)
                break
            except BlockingIOError:
                time.sleep(0.001)  # the watcher is emptying a full pipe
        watcher.join()
        os.close(write_end)
        os.close(read_end)


def default_threads() -> int:
    """The threads that build() draws on by default: the cores this process may run on (its
    affinity, which a container or taskset narrows), at most 4; the writes set the pace beyond
    that, and a machine shared by several jobs keeps its other cores."""
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(1, min(4, cores))


def _threads_of(threads: object) -> int:
    if threads is None:
        return default_threads()
    value = _values.integer_argument(threads, "threads")
    if not 1 <= value <= MAX_THREADS:
        raise ValueError(f"threads is {value}; it must be from 1 to {MAX_THREADS}")
    return value


def _run_build(
    plan: _blend.Plan,
    base: bytes,
    display: _progress.Display,
    writer_thread: bool,
    reuse_for: Optional[bytes],
    threads: int,
) -> None:
    """blendindex_build with a progress callback that feeds display; raises what the callback
    caught (KeyboardInterrupt from a Ctrl-C, say), else BlendIndexError when the build failed.

    With reuse_for, the prefix as the caller named it, the library takes PREFIX.lock and keeps an
    index that is already what this build would write; display is told once when the lock is
    another's and the build waits for it."""
    library = _library.library()
    options = _library.sized(_library.BuildOptions)
    options.writer_thread = 1 if writer_thread else 0
    options.threads = threads
    caught: List[BaseException] = []
    cancel = ctypes.c_int(0)
    options.cancel = ctypes.pointer(cancel)

    def shown(show: Callable[[], None]) -> int:
        if caught or cancel.value:
            return 1
        try:
            show()
        except BaseException as error:
            # The caller's callable, or KeyboardInterrupt from a handler that is not Python's own:
            # the build is cancelled cleanly and the exception raised once the call has returned.
            caught.append(error)
            cancel.value = 1
            return 1
        return 0

    # Kept by these names until the call returns: the library holds only their addresses.
    callback = _library.ProgressCallback(
        lambda context, done, total: shown(lambda: display.update(done, total))
    )
    options.progress = _library.PROGRESS_CALLBACK
    options.progress_callback = callback
    plan.set_blend(options)
    if reuse_for is not None:
        options.reuse = 1
        lock_text = f"Waiting for {os.fsdecode(reuse_for + b'.lock')}, held by another build."

        def wait_started(context: object) -> None:
            shown(lambda: display.waiting(lock_text))

        wait_callback = _library.LockWaitCallback(wait_started)
        options.lock_wait_callback = wait_callback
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
    threads: Optional[int] = None,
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

    reuse: when the prefix already holds exactly the complete index that this build would write
    (these sizes and this blend), map it instead of building. Builders of one prefix with reuse
    take turns on PREFIX.lock, which the library takes for every face (the tool's --reuse too),
    so that of several ranks or threads that start at once, one builds and the others map its
    index. A build that waits for another's lock says so once with progress=True or "tqdm"
    ("blendindex: Waiting for PREFIX.lock, held by another build."), and Ctrl-C ends the wait.

    writer_thread: the library writes the index on a second thread while the calling thread
    draws the records, which overlaps the two; the files are the same either way. False runs the
    whole build on the calling thread.

    threads: how many threads draw the records, from 1 to 1024; None (the default) takes the
    cores this process may run on (os.sched_getaffinity), at most 4. Each draws a slice of the
    order and writes it at its offset of PREFIX.bin; the files are the same for every count, and
    1 draws on one thread. An index under 1 MiB a thread takes fewer, and one whose PREFIX.bin is
    a pipe or FIFO is drawn as one stream.

    prefix is used byte for byte as the start of the file names (str, bytes or os.PathLike); its
    directory must exist. Raises ValueError (TypeError for sizes that are not integers) before
    anything is written when the arguments make no index, and BlendIndexError, whose text is the
    library's message, when the library did not complete the index.
    """
    thread_count = _threads_of(threads)
    size_array = _values.unsigned_array(sizes)  # read once: sizes may be an iterator
    if not len(size_array):
        raise ValueError("build needs at least one size")
    plan = _blend.planned(size_array, weights=weights, samples=samples, epochs=epochs)
    base = _prefix_bytes(prefix)
    display = _progress.display_for(progress)
    with _directory_pinned(base) as pinned:
        _run_build(plan, pinned, display, writer_thread, base if reuse else None, thread_count)
        return _map_built(pinned, base)
