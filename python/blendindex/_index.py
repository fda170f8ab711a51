"""Building and mapping an index: PREFIX.input.json, PREFIX.bin and PREFIX.meta.json."""

import ctypes
import json
import operator
import os

import numpy as np

from . import _library

RECORD_DTYPE = np.dtype("<u8")
RECORD_SIZE = 2 * RECORD_DTYPE.itemsize
_MAX_SIZE = 2**64 - 1


class BlendIndexError(Exception):
    """An index could not be built, or the files of a prefix do not form a complete index."""


def _prefix_bytes(prefix):
    # os.fsencode takes str, bytes and os.PathLike alike, and undoes the file system's decoding.
    return os.fsencode(prefix)


def _sizes_array(sizes):
    values = []
    for position, size in enumerate(sizes):
        try:
            value = operator.index(size)
        except TypeError:
            raise TypeError(f"size {position} is {size!r}, not an integer") from None
        if not 0 <= value <= _MAX_SIZE:
            raise ValueError(f"size {position} is {value}, outside 0 to {_MAX_SIZE}")
        values.append(value)
    return (ctypes.c_uint64 * len(values))(*values)


def _read_meta(path, prefix):
    try:
        with open(path, "rb") as file:
            meta = json.loads(file.read())
    except FileNotFoundError:
        raise BlendIndexError(
            f"{os.fsdecode(path)}: no meta file, so the index of prefix {prefix!r} is incomplete"
        ) from None
    except (OSError, ValueError) as error:
        raise BlendIndexError(f"{os.fsdecode(path)}: cannot read: {error}") from None
    if not isinstance(meta, dict):
        raise BlendIndexError(f"{os.fsdecode(path)}: expected an object")
    total = meta.get("total_count")
    if meta.get("dtype") != "uint64":
        raise BlendIndexError(
            f"{os.fsdecode(path)}: expected dtype \"uint64\", found {meta.get('dtype')!r}"
        )
    if type(total) is not int or not 0 <= total <= _MAX_SIZE:
        raise BlendIndexError(f"{os.fsdecode(path)}: expected an unsigned total_count")
    if meta.get("shape") != [total, 2]:
        raise BlendIndexError(
            f"{os.fsdecode(path)}: expected shape [{total}, 2], found {meta.get('shape')!r}"
        )
    return total


def load(prefix):
    """Maps the index of prefix read-only, after checking its meta file and its file size.

    Returns a numpy.memmap of shape (total_count, 2) and dtype '<u8'. Raises BlendIndexError when
    the meta file is missing or wrong or the index file does not hold total_count records.
    """
    base = _prefix_bytes(prefix)
    total = _read_meta(base + b".meta.json", prefix)
    index_path = base + b".bin"
    try:
        size = os.stat(index_path).st_size
    except OSError as error:
        raise BlendIndexError(f"{os.fsdecode(index_path)}: cannot read: {error}") from None
    if size != total * RECORD_SIZE:
        raise BlendIndexError(
            f"{os.fsdecode(index_path)}: expected {total * RECORD_SIZE} bytes "
            f"({RECORD_SIZE} x {total} records), found {size}"
        )
    if total == 0:
        # mmap cannot map an empty file; an empty array viewed as a memmap keeps the type.
        empty = np.empty((0, 2), dtype=RECORD_DTYPE).view(np.memmap)
        empty.flags.writeable = False
        return empty
    return np.memmap(index_path, dtype=RECORD_DTYPE, mode="r", shape=(total, 2))


def build(sizes, prefix):
    """Builds the index of datasets of the given sizes at prefix and maps it read-only.

    prefix is used byte for byte as the start of the three file names (str or os.PathLike); its
    directory must exist. Raises BlendIndexError naming the prefix when the library did not
    complete the index (its diagnostic is on standard error).
    """
    array = _sizes_array(sizes)
    base = _prefix_bytes(prefix)
    _library.library().sample(array, len(array), base, len(base))
    if not os.path.exists(base + b".meta.json"):
        raise BlendIndexError(
            f"building the index at prefix {os.fsdecode(base)!r} did not complete "
            "(the library's diagnostic is on standard error)"
        )
    return load(prefix)
