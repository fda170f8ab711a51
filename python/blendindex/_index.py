"""Building and mapping an index: PREFIX.input.json, PREFIX.bin and PREFIX.meta.json, and for a
weighted or upsampled blend PREFIX.blend.json."""

import ctypes
import os
import stat
from typing import Iterable, Optional, Union

import numpy as np

from . import _blend, _library, _meta, _stderr

RECORD_DTYPE = np.dtype("<u8")
RECORD_SIZE = 2 * RECORD_DTYPE.itemsize
_BLEND_FILE_LIMIT = 256 << 20

Prefix = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class BlendIndexError(Exception):
    """An index could not be built, or the files of a prefix do not form a complete index.

    diagnostic holds what the library printed when a build failed (verbatim, one line per
    message), and is None for the other faults.
    """

    def __init__(self, message: str, diagnostic: Optional[str] = None) -> None:
        super().__init__(message)
        self.diagnostic = diagnostic


def _prefix_bytes(prefix: Prefix) -> bytes:
    # os.fsencode takes str, bytes and os.PathLike alike, and undoes the file system's decoding.
    return os.fsencode(prefix)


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


def load(prefix: Prefix) -> np.memmap:
    """Maps the index of prefix read-only, after checking its meta file and its file size, and
    PREFIX.blend.json when there is one (read_blend gives it).

    Returns a numpy.memmap of shape (total_count, 2) and dtype '<u8'. Raises BlendIndexError when
    the meta file is missing or wrong (it is read by the same rules as the blendindex tool's:
    strict JSON, no byte order mark, no key twice), a file is not a regular file (a FIFO or a
    device is refused without blocking), the index file does not hold total_count records, or the
    blend description does not read or its counts do not add up to total_count.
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
        if total == 0:
            # mmap cannot map an empty file; an empty array viewed as a memmap keeps the type.
            empty = np.empty((0, 2), dtype=RECORD_DTYPE).view(np.memmap)
            empty.flags.writeable = False
            return empty
        return np.memmap(file, dtype=RECORD_DTYPE, mode="r", shape=(total, 2))


def build(
    sizes: Iterable[object],
    prefix: Prefix,
    *,
    weights: Optional[Iterable[object]] = None,
    samples: Optional[object] = None,
    epochs: Optional[Iterable[object]] = None,
) -> np.memmap:
    """Builds the index of datasets of the given sizes at prefix and maps it read-only.

    Plain, every sample of every dataset appears once. With weights and samples, the index holds
    samples records, dataset i's share in proportion to weights[i]; with epochs, dataset i gets
    sizes[i] * epochs[i] records, rounded to the nearest integer. A record (d, j) of such a blend
    stands for sample j mod sizes[d] (sample_indexes), and PREFIX.blend.json describes it
    (read_blend); a plain build removes a blend description left by an earlier build.

    prefix is used byte for byte as the start of the file names (str, bytes or os.PathLike); its
    directory must exist. Raises ValueError (TypeError for sizes that are not integers) before
    anything is written when the arguments make no blend, and BlendIndexError with the library's
    diagnostic when the library did not complete the index. What the library writes to standard
    error (its progress line, its diagnostic) goes to sys.stderr when that is not descriptor 2.
    """
    size_list = _blend.unsigned_sizes(sizes)  # read once: sizes may be an iterator
    blend = _blend.plan_blend(size_list, weights=weights, samples=samples, epochs=epochs)
    counts = size_list if blend is None else list(blend.counts)
    array = (ctypes.c_uint64 * len(counts))(*counts)
    base = _prefix_bytes(prefix)
    sample = _library.library().sample
    try:
        _blend.remove_blend(base)
    except OSError as error:
        raise BlendIndexError(
            f"{os.fsdecode(_blend.blend_path(base))}: cannot remove the blend description of an "
            f"earlier build: {error}"
        ) from None
    _, diagnostic = _stderr.call_with_stderr_captured(
        lambda: sample(array, len(array), base, len(base))
    )
    if not os.path.exists(base + b".meta.json"):
        raise BlendIndexError(
            f"building the index at prefix {os.fsdecode(base)!r} did not complete: "
            + (diagnostic or "the library printed no diagnostic"),
            diagnostic,
        )
    if blend is not None:
        try:
            _blend.write_blend(base, blend)
        except OSError as error:
            raise BlendIndexError(
                f"{os.fsdecode(_blend.blend_path(base))}: cannot write: {error}"
            ) from None
    return load(prefix)
