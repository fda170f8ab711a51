"""The blended order as a function of the position, without a file: any slice of records, each
dataset's count before a position, and a sampler over a range or one rank's shard of it.

The library computes each of them from the sizes alone, at any position, at the cost per record
of a build: these are the records that build() writes, in the same order.
"""

import ctypes
import weakref
from typing import Any, Dict, Iterable, Iterator, List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _blend, _library, _values

Records = npt.NDArray[np.uint64]


# The library's text for a failure to compute the order, which the one message made here too
# begins with.
_ORDER_MESSAGE = "Failed to compute blended data set index order."


class _Order:
    """One order: the sizes, the blend and the seed in the library's form, checked once.

    The plan's arrays are kept here because the options hold only their addresses."""

    def __init__(
        self,
        sizes: Iterable[object],
        weights: Optional[Iterable[object]],
        samples: Optional[object],
        epochs: Optional[Iterable[object]],
        seed: Optional[object],
    ) -> None:
        self.plan = _blend.planned(sizes, weights=weights, samples=samples, epochs=epochs)
        self.total = self.plan.total
        self.blended = self.plan.blended
        self.seeded = seed is not None
        self.size_pointer = _library.uint64_pointer(self.plan.sizes)
        self.options = _library.sized(_library.OrderOptions)
        self.plan.set_blend(self.options)
        if seed is not None:
            self.options.seeded = 1
            self.options.seed = _blend.unsigned(seed, "seed")

    @property
    def dataset_count(self) -> int:
        return len(self.plan.sizes)

    def open(self, start: int, stop: Optional[int]) -> "_Cursor":
        """A cursor over [start, stop), the end of the order for None; ValueError with the
        library's message when that is no slice of the order."""
        library = _library.library()
        handle = ctypes.c_void_p()
        wanted = _library.END if stop is None else stop
        status, message = _library.call_with_message(
            library.blendindex_cursor_open, self.size_pointer, self.dataset_count, start, wanted,
            ctypes.byref(self.options), ctypes.byref(handle),
        )
        if status == _library.OUT_OF_MEMORY:
            raise MemoryError(message)
        if status != _library.OK:
            raise ValueError(message)
        cursor = _Cursor(handle.value)
        if stop is not None and cursor.stop != stop:
            # The library reads a stop of 2^64 - 1 as the end of the order, which is below it
            # here; a caller who named that stop asked for records that do not exist.
            cursor.close()
            raise ValueError(
                f"{_ORDER_MESSAGE}: the records {start} to {stop} are not a slice of the "
                f"{self.total} records"
            )
        return cursor

    def counts_at(self, position: int) -> List[int]:
        counts = np.zeros(self.dataset_count, dtype=np.uint64)
        status, message = _library.call_with_message(
            _library.library().blendindex_counts_at, self.size_pointer, self.dataset_count,
            position, ctypes.byref(self.options), _library.uint64_pointer(counts),
        )
        if status != _library.OK:
            raise ValueError(message)
        return counts.tolist()


class _Cursor:
    """Owns a blendindex_cursor: closed by close(), at the end of a with block, or when the
    object is collected (a generator left half way and dropped, say), whichever comes first."""

    def __init__(self, handle: Optional[int]) -> None:
        assert handle is not None
        self._handle = handle
        self._close = weakref.finalize(self, _library.library().blendindex_cursor_close, handle)
        self.stop = _library.library().blendindex_cursor_stop(handle)

    def __enter__(self) -> "_Cursor":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def close(self) -> None:
        self._close()  # a finalizer runs at most once

    @property
    def position(self) -> int:
        return _library.library().blendindex_cursor_position(self._handle)

    def fill(self, records: np.ndarray) -> int:
        """Writes the next records into the (k, 2) uint64 C-contiguous array's first rows and
        returns how many; 0 at the stop. The library's call gives up the GIL."""
        written = ctypes.c_size_t(0)
        status = _library.library().blendindex_cursor_fill(
            self._handle, records.ctypes.data, len(records), ctypes.byref(written)
        )
        if status != _library.OK:
            raise MemoryError(f"cannot draw the records: {_library.status_text(status)}")
        return written.value


def _check_out(out: object, count: int) -> np.ndarray:
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out is {type(out).__name__}, not a numpy array")
    if out.dtype != np.dtype(np.uint64):
        raise ValueError(
            f"out must be of dtype uint64 in the machine's byte order, not {out.dtype}"
        )
    if out.ndim != 2 or out.shape[1] != 2 or out.shape[0] < count:
        raise ValueError(f"out must have the shape (n, 2) with n >= {count}, not {out.shape}")
    if not out.flags.c_contiguous or not out.flags.writeable:
        raise ValueError("out must be C-contiguous and writeable")
    return out


def records(
    sizes: Iterable[object],
    start: int = 0,
    stop: Optional[int] = None,
    *,
    weights: Optional[Iterable[object]] = None,
    samples: Optional[object] = None,
    epochs: Optional[Iterable[object]] = None,
    seed: Optional[object] = None,
    out: Optional[np.ndarray] = None,
) -> Records:
    """The records [start, stop) of the order of these sizes (stop None: to the end), computed
    without a file: what build(sizes, prefix, ...)[start:stop] holds, as an (n, 2) uint64 array
    in the machine's byte order.

    weights and samples, or epochs, make the blend of build(). With a seed (an integer from 0 to
    2^64 - 1) the second column is the sample that each draw stands for, as
    sample_indexes(records, sizes, seed) gives it: every pass over a dataset is a pseudorandom
    permutation of its samples, one per seed. The dataset column is the same with any seed.

    out, a C-contiguous uint64 array of shape (m, 2) with m >= n, is filled in place instead of
    a new array, and its first n rows are returned. Raises ValueError, with the library's message,
    when [start, stop) is not a slice of the order (start > stop, or stop beyond the total), and
    for arguments that make no blend.

    Reaching start takes O(datasets x log total) time, except with a size above 2^52, where the
    library draws every record before it.
    """
    order = _Order(sizes, weights, samples, epochs, seed)
    begin = _blend.unsigned(start, "start")
    end = None if stop is None else _blend.unsigned(stop, "stop")
    with order.open(begin, end) as cursor:
        count = cursor.stop - begin
        target = (
            np.empty((count, 2), dtype=np.uint64) if out is None else _check_out(out, count)
        )
        filled = 0
        # One call fills the whole slice; the loop only guards against a library that hands out
        # fewer records than it was given room for.
        while filled < count:
            written = cursor.fill(target[filled:count])
            if written == 0:
                break
            filled += written
        assert filled == count
    return target[:count]


def counts_at(
    sizes: Iterable[object],
    position: int,
    *,
    weights: Optional[Iterable[object]] = None,
    samples: Optional[object] = None,
    epochs: Optional[Iterable[object]] = None,
) -> List[int]:
    """How many of the first position records of the order are of each dataset: what a job has
    taken of each dataset once it has consumed records [0, position). For a blend, a dataset's
    count may exceed its size (it is in its second pass, or beyond). Raises ValueError with the
    library's message for a position beyond the total."""
    order = _Order(sizes, weights, samples, epochs, None)
    return order.counts_at(_blend.unsigned(position, "position"))


def shard_bounds(total: int, rank: int, ranks: int) -> Tuple[int, int]:
    """The library's shard rank of ranks contiguous shards of total records, [rank * total //
    ranks, (rank + 1) * total // ranks) exactly, as the tool cuts them; ValueError with the
    library's message for a rank that is not below ranks."""
    start, stop = ctypes.c_uint64(), ctypes.c_uint64()
    status, message = _library.call_with_message(
        _library.library().blendindex_shard_bounds, total, rank, ranks, ctypes.byref(start),
        ctypes.byref(stop),
    )
    if status != _library.OK:
        raise ValueError(message)
    return start.value, stop.value


Pair = Tuple[int, int]
Item = Union[Records, Pair, int]

YIELDS = ("chunks", "pairs", "indices")

# Records drawn per call into the library, and the most that the per-record modes draw at a
# time whatever the chunk: their caller sees one record at a time, and a larger block only costs
# memory (a Python int per record on top of the array), about 3.5 MB here against 57 MB at a
# chunk of 10^6, in the main process and in every forked DataLoader worker. The cost of a call is
# spread over enough records to vanish.
DEFAULT_CHUNK = 65_536


def _kept(values: Optional[Iterable[object]]) -> Optional[Iterable[object]]:
    if values is None or isinstance(values, np.ndarray):
        return values
    return list(values)


class BlendSampler:
    """The records of a range of the order, or one rank's contiguous shard of it, handed out in
    chunks or one by one, computed as they are needed: no file, and memory for one chunk.

    sizes, weights, samples, epochs and seed are those of records(). start and stop (None: the
    end) bound the range. With rank and ranks (0 <= rank < ranks), the range of length L is cut
    into ranks contiguous shards and this sampler covers shard rank,
    [start + rank * L // ranks, start + (rank + 1) * L // ranks), in exact integer arithmetic: the
    shards of all ranks, one after another, are the range. The attributes start and stop are the
    bounds that the sampler covers.

    yields says what iteration gives:
      "indices"  (the default) an int per record: offsets[dataset] + sample, where offsets are
                 the running sums of the sizes, which is the index of that sample in a torch
                 ConcatDataset of the datasets in this order. A torch DataLoader takes such a
                 sampler as its sampler=, as it needs only __iter__ and __len__ (torch is never
                 imported here); it takes no other mode, as its items are indices.
                 DistributedBlendSampler adds equal shards, epochs and a resumable state.
      "pairs"    a tuple (dataset, sample) per record, the sample it stands for, always below the
                 dataset's size;
      "chunks"   (k, 2) uint64 arrays of records, k <= chunk, as records() gives them (a record
                 (d, j) of an unseeded blend stands for sample j mod sizes[d]).

    len() is the number of items an iteration gives: the records in the per-record modes, the
    chunks in "chunks" (which Python's len() refuses beyond 2^63 - 1: len(range(...)) is the
    same); stop - start is the number of records in every mode. The per-record modes draw at most
    DEFAULT_CHUNK (65,536) records at a time from the library whatever the chunk, so that they
    hold a few megabytes.

    Each iteration opens its own cursor, so the sampler can be iterated again (every epoch, say)
    and gives the same records; the cursor is closed when the iteration ends or is dropped. A
    sampler pickles and copies as its arguments, and a copy makes the library's form of the order
    again.
    """

    def __init__(
        self,
        sizes: Iterable[object],
        start: int = 0,
        stop: Optional[int] = None,
        *,
        rank: Optional[int] = None,
        ranks: Optional[int] = None,
        chunk: int = DEFAULT_CHUNK,
        yields: str = "indices",
        weights: Optional[Iterable[object]] = None,
        samples: Optional[object] = None,
        epochs: Optional[Iterable[object]] = None,
        seed: Optional[object] = None,
    ) -> None:
        if yields not in YIELDS:
            raise ValueError(f"yields is {yields!r}, not one of {', '.join(YIELDS)}")
        # Kept as lists or arrays, so that the copies that pickling makes can make the order
        # again: an iterator would be spent.
        weights = _kept(weights)
        epochs = _kept(epochs)
        self._order = _Order(sizes, weights, samples, epochs, seed)
        self._blend_arguments = (weights, samples, epochs, seed)
        begin = _blend.unsigned(start, "start")
        wanted = None if stop is None else _blend.unsigned(stop, "stop")
        # Opened once here so that a range that is no slice fails now, with the library's message.
        with self._order.open(begin, wanted) as cursor:
            end = cursor.stop
        if (rank is None) != (ranks is None):
            raise ValueError("rank and ranks go together")
        if ranks is not None:
            first, last = shard_bounds(end - begin, _blend.unsigned(rank, "rank"),
                                       _blend.unsigned(ranks, "ranks"))
            begin, end = begin + first, begin + last
        self.start: int = begin
        self.stop: int = end
        self.chunk: int = _blend.unsigned(chunk, "chunk")
        if self.chunk == 0:
            raise ValueError("chunk is 0; it must be at least 1")
        self.yields = yields
        self._size_array = self._order.plan.sizes
        if yields == "indices":
            if _values.exact_sum(self._size_array) > _blend.MAX_COUNT:
                raise ValueError(
                    f"the sizes add up to more than {_blend.MAX_COUNT}, so the samples have no "
                    "uint64 index in one concatenation"
                )
            # offsets[d] = sizes[0] + ... + sizes[d - 1]: where dataset d starts in the
            # concatenation of the datasets.
            # The sum is below 2^64, so no running sum wraps.
            self._offsets = np.zeros(len(self._size_array), dtype=np.uint64)
            np.cumsum(self._size_array[:-1], out=self._offsets[1:])

    def __len__(self) -> int:
        records = self.stop - self.start
        if self.yields == "chunks":
            return -(-records // self.chunk)
        return records

    def __getstate__(self) -> Dict[str, Any]:
        # The library's form of the order holds addresses, which mean nothing in another
        # process; the arguments make it again.
        state = dict(self.__dict__)
        del state["_order"]
        return state

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._order = _Order(self._size_array, *self._blend_arguments)

    def __iter__(self) -> Iterator[Item]:
        if self.yields == "chunks":
            return self.chunks()
        if self.yields == "pairs":
            return self._pairs()
        return self._indices()

    def chunks(self, reuse: bool = False) -> Iterator[Records]:
        """The records in (k, 2) arrays of at most chunk rows, in order. With reuse, every chunk
        is a view of one buffer that the next one overwrites, which saves its allocation."""
        return self._chunks(self.chunk, reuse)

    def _chunks(self, most: int, reuse: bool) -> Iterator[Records]:
        with self._order.open(self.start, self.stop) as cursor:
            buffer = None
            while True:
                remaining = self.stop - cursor.position
                if remaining == 0:
                    return
                rows = min(most, remaining)
                if buffer is None or not reuse:
                    buffer = np.empty((rows, 2), dtype=np.uint64)
                written = cursor.fill(buffer[:rows])
                yield buffer[:written]

    def _samples(self, block: np.ndarray) -> np.ndarray:
        if self._order.seeded or not self._order.blended:
            # A seeded sample is below its dataset's size already, as is every draw of a plain
            # order, which takes each sample once.
            return block[:, 1]
        return block[:, 1] % self._size_array[block[:, 0]]

    def _pairs(self) -> Iterator[Pair]:
        for block in self._chunks(min(self.chunk, DEFAULT_CHUNK), reuse=True):
            yield from zip(block[:, 0].tolist(), self._samples(block).tolist())

    def _indices(self) -> Iterator[int]:
        for block in self._chunks(min(self.chunk, DEFAULT_CHUNK), reuse=True):
            yield from (self._offsets[block[:, 0]] + self._samples(block)).tolist()
