"""Weighted and upsampled blends: how many records each dataset gets, and PREFIX.blend.json.

A weighted blend gives dataset i about samples * w[i] / sum(w) records, an upsampled one about
size[i] * epochs[i]; the index is then the ordinary blend of those counts, and its record (d, j)
stands for sample j mod size[d] of dataset d. The library computes the counts, for this package
as for the `blendindex` tool, so that both give the same counts for the same arguments; here the
arguments are only checked and converted.
"""

import ctypes
import json
import math
import numbers
import operator
from dataclasses import dataclass
from typing import Any, Iterable, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from . import _library

MAX_COUNT = 2**64 - 1


@dataclass(frozen=True)
class Blend:
    """How an index was blended: the datasets' sizes, the records each dataset got (counts), and
    either the weights and the number of samples or the epochs they came from."""

    sizes: Tuple[int, ...]
    counts: Tuple[int, ...]
    weights: Optional[Tuple[float, ...]] = None
    samples: Optional[int] = None
    epochs: Optional[Tuple[float, ...]] = None

    def sample_indexes(
        self, records: npt.ArrayLike, seed: Optional[object] = None
    ) -> "npt.NDArray[np.uint64]":
        """sample_indexes(records, self.sizes, seed)."""
        return sample_indexes(records, self.sizes, seed)

    def to_json(self) -> bytes:
        """The compact JSON of PREFIX.blend.json, keys in a fixed order, no final line feed."""
        if self.weights is not None:
            fields = [
                ("sizes", _integers(self.sizes)),
                ("weights", _doubles(self.weights)),
                ("samples", str(self.samples)),
                ("counts", _integers(self.counts)),
            ]
        else:
            assert self.epochs is not None
            fields = [
                ("sizes", _integers(self.sizes)),
                ("epochs", _doubles(self.epochs)),
                ("counts", _integers(self.counts)),
            ]
        return ("{" + ",".join(f'"{key}":{value}' for key, value in fields) + "}").encode()


def _integers(values: Iterable[int]) -> str:
    return "[" + ",".join(str(value) for value in values) + "]"


def _doubles(values: Iterable[float]) -> str:
    # repr gives the shortest digits that read back as the same double, as the library writes them.
    return "[" + ",".join(repr(value) for value in values) + "]"


def unsigned_sizes(sizes: Iterable[object], what: str = "size") -> List[int]:
    """The sizes as Python ints, each checked to be an integer from 0 to 2^64 - 1."""
    return [unsigned(size, f"{what} {position}") for position, size in enumerate(sizes)]


def _doubles_of(values: Optional[Iterable[object]], what: str, dataset_count: int) -> List[float]:
    """Weights or epochs as doubles, each finite and not negative, one per dataset."""
    if values is None:
        raise ValueError(f"no {what}s")
    try:
        items = list(values)
    except TypeError:
        raise ValueError(f"the {what}s are {values!r}, not a sequence of numbers") from None
    if len(items) != dataset_count:
        raise ValueError(f"{len(items)} {what}s for {dataset_count} datasets")
    doubles = []
    for position, item in enumerate(items):
        if isinstance(item, bool) or not isinstance(item, numbers.Real):
            raise ValueError(f"{what} {position} is {item!r}, not a number")
        try:
            value = float(item)
        except OverflowError:
            value = math.inf
        if not math.isfinite(value) or value < 0:
            raise ValueError(f"{what} {position} is {item!r}; it must be finite and not negative")
        doubles.append(value)
    return doubles


def _samples_of(samples: object) -> int:
    if isinstance(samples, bool):
        raise ValueError(f"samples is {samples!r}, not an integer")
    try:
        value = operator.index(samples)
    except TypeError:
        raise ValueError(f"samples is {samples!r}, not an integer") from None
    if value <= 0:
        raise ValueError(f"samples is {value}; it must be at least 1")
    if value > MAX_COUNT:
        raise ValueError(f"samples is {value}; the counts must add up to at most {MAX_COUNT}")
    return value


def _uint64_array(values: Sequence[int]) -> "ctypes.Array[ctypes.c_uint64]":
    return (ctypes.c_uint64 * len(values))(*values)


def _counts_from_library(name: str, sizes: Sequence[int], *arguments: Any) -> List[int]:
    """Runs blendindex_weighted_counts or blendindex_epoch_counts; ValueError with the library's
    message when the arguments make no blend."""
    counts = (ctypes.c_uint64 * len(sizes))()
    status, message = _library.call_with_message(
        getattr(_library.library(), name), _uint64_array(sizes), len(sizes), *arguments, counts
    )
    if status != _library.OK:
        raise ValueError(message)
    return list(counts)


def weighted_counts(sizes: Sequence[int], weights: Sequence[float], samples: int) -> List[int]:
    """Counts that add up to samples, in proportion to the weights (already checked doubles), as
    the library computes them for every face of it."""
    return _counts_from_library(
        "blendindex_weighted_counts", sizes, (ctypes.c_double * len(weights))(*weights), samples
    )


def epoch_counts(sizes: Sequence[int], epochs: Sequence[float]) -> List[int]:
    """size[i] * epochs[i] records for each dataset, rounded to the nearest integer, halves up,
    as the library computes them."""
    return _counts_from_library(
        "blendindex_epoch_counts", sizes, (ctypes.c_double * len(epochs))(*epochs)
    )


def plan_blend(
    sizes: Iterable[object],
    *,
    weights: Optional[Iterable[object]] = None,
    samples: Optional[object] = None,
    epochs: Optional[Iterable[object]] = None,
) -> Optional[Blend]:
    """The blend that build(sizes, prefix, ...) with these arguments makes, without writing
    anything; None for a plain blend (neither weights nor epochs). Raises ValueError for
    arguments that make no blend (TypeError, as build does, for sizes that are not integers)."""
    size_list = unsigned_sizes(sizes)
    if epochs is not None:
        if weights is not None or samples is not None:
            raise ValueError("epochs cannot be combined with weights or samples")
        epoch_list = _doubles_of(epochs, "epoch", len(size_list))
        return Blend(
            sizes=tuple(size_list),
            counts=tuple(epoch_counts(size_list, epoch_list)),
            epochs=tuple(epoch_list),
        )
    if weights is None and samples is None:
        return None
    if weights is None:
        raise ValueError("samples needs weights")
    if samples is None:
        raise ValueError("weights need the number of samples")
    weight_list = _doubles_of(weights, "weight", len(size_list))
    sample_count = _samples_of(samples)
    return Blend(
        sizes=tuple(size_list),
        counts=tuple(weighted_counts(size_list, weight_list, sample_count)),
        weights=tuple(weight_list),
        samples=sample_count,
    )


def planned_counts(
    sizes: List[int],
    *,
    weights: Optional[Iterable[object]] = None,
    samples: Optional[object] = None,
    epochs: Optional[Iterable[object]] = None,
) -> Tuple[Optional[Blend], List[int]]:
    """The blend of plan_blend and the records each dataset gets in its order (the sizes for a
    plain one); ValueError when they add up to more records than 64 bits count."""
    blend = plan_blend(sizes, weights=weights, samples=samples, epochs=epochs)
    counts = list(sizes) if blend is None else list(blend.counts)
    if sum(counts) > MAX_COUNT:
        raise ValueError(
            f"the sizes add up to {sum(counts)}, more than the {MAX_COUNT} records an "
            "index can hold"
        )
    return blend, counts


def unsigned(value: object, what: str) -> int:
    """value as a Python int from 0 to 2^64 - 1: TypeError for what is no integer (bool
    included), ValueError for one outside that range."""
    if isinstance(value, (bool, np.bool_)):
        # True is an int to Python, but no count or seed to anyone.
        raise TypeError(f"{what} is {value!r}, not an integer")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} is {value!r}, not an integer") from None
    if not 0 <= number <= MAX_COUNT:
        raise ValueError(f"{what} is {number}, outside 0 to {MAX_COUNT}")
    return number


def sample_indexes(
    records: npt.ArrayLike, sizes: Iterable[object], seed: Optional[object] = None
) -> "npt.NDArray[np.uint64]":
    """The sample of its dataset that each record stands for.

    records is an (n, 2) array of (dataset, j) as drawn without a seed, such as a slice of an
    index: the j-th draw of dataset d. sizes are the datasets' sizes (Blend.sizes; for a plain
    index, the sizes it was built from). Without a seed, the draw stands for sample j mod
    sizes[d]. With a seed (an integer from 0 to 2^64 - 1), it stands for sample
    pi(j mod sizes[d]) of a pseudorandom permutation of the dataset's samples, one of the seed, d
    and the pass j div sizes[d], so that every pass over a dataset takes each of its samples once
    in an order of its own (docs/permutation.md defines it; records(..., seed=) gives the same).
    Returns n uint64 values. Raises ValueError for records that name no dataset or a dataset of
    size 0.
    """
    array = np.asarray(records)
    if array.ndim != 2 or array.shape[1] != 2:
        raise ValueError(f"records must have the shape (n, 2), not {array.shape}")
    if array.size and not np.issubdtype(array.dtype, np.integer):
        raise ValueError(f"records must be integers, not {array.dtype}")
    if array.size and np.issubdtype(array.dtype, np.signedinteger) and (array < 0).any():
        raise ValueError("records must not be negative")
    array = array.astype(np.uint64, copy=False)
    size_array = np.array(unsigned_sizes(sizes), dtype=np.uint64)
    datasets = array[:, 0]
    if datasets.size and datasets.max() >= size_array.size:
        raise ValueError(
            f"a record names dataset {datasets.max()}, but there are {size_array.size} datasets"
        )
    dataset_sizes = size_array[datasets]
    if (dataset_sizes == 0).any():
        raise ValueError("a record names a dataset of size 0")
    if seed is None:
        return array[:, 1] % dataset_sizes
    key = unsigned(seed, "seed")
    # The library rewrites the pairs in place, so it is given a copy in its own layout.
    pairs = np.array(array, dtype=np.uint64, order="C", copy=True)
    status = _library.library().blendindex_seeded_samples(
        _uint64_array(size_array.tolist()), size_array.size, key, pairs.ctypes.data, len(pairs)
    )
    if status != _library.OK:  # the records were checked above, so this is not expected
        raise ValueError(f"the records do not fit the sizes: {_library.status_text(status)}")
    return np.ascontiguousarray(pairs[:, 1])


def blend_path(prefix: bytes) -> bytes:
    return prefix + b".blend.json"


def counts_json(counts: Iterable[int]) -> bytes:
    """PREFIX.input.json as the library writes it: the counts as a compact JSON array."""
    return _integers(counts).encode()


def _checked_list(value: object, what: str, kinds: Tuple[type, ...], kind_name: str) -> list:
    if not isinstance(value, list) or not all(
        isinstance(item, kinds) and not isinstance(item, bool) for item in value
    ):
        raise ValueError(f"{what} must be a list of {kind_name}")
    return value


def parse_blend(text: bytes) -> Blend:
    """The Blend of the contents of a PREFIX.blend.json; ValueError when they are not one."""
    data = json.loads(text)
    if not isinstance(data, dict):
        raise ValueError("expected an object")
    if set(data) == {"sizes", "weights", "samples", "counts"}:
        mode = "weights"
    elif set(data) == {"sizes", "epochs", "counts"}:
        mode = "epochs"
    else:
        raise ValueError(f"unexpected keys {sorted(data)}")
    sizes = unsigned_sizes(_checked_list(data["sizes"], "sizes", (int,), "integers"), "size")
    counts = unsigned_sizes(_checked_list(data["counts"], "counts", (int,), "integers"), "count")
    factors = [float(x) for x in _checked_list(data[mode], mode, (int, float), "numbers")]
    if not len(sizes) == len(counts) == len(factors):
        raise ValueError("sizes, counts and " + mode + " differ in length")
    if mode == "epochs":
        return Blend(sizes=tuple(sizes), counts=tuple(counts), epochs=tuple(factors))
    samples = data["samples"]
    if type(samples) is not int or sum(counts) != samples:
        raise ValueError("samples must be the sum of the counts")
    return Blend(sizes=tuple(sizes), counts=tuple(counts), weights=tuple(factors), samples=samples)
