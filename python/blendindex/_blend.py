"""Weighted and upsampled blends: how many records each dataset gets, and PREFIX.blend.json.

A weighted blend gives dataset i about samples * w[i] / sum(w) records, an upsampled one about
size[i] * epochs[i]; the index is then the ordinary blend of those counts, and its record (d, j)
stands for sample j mod size[d] of dataset d. The library computes the counts, for this package
as for the `blendindex` tool, so that both give the same counts for the same arguments; here the
arguments are only checked and converted.
"""

from dataclasses import dataclass
from typing import Any, Iterable, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from . import _library
from ._values import (MAX_COUNT, Counts, Doubles, double_array, exact_sum, integer_argument,
                      unsigned, unsigned_array)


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
    return unsigned_array(sizes, what).tolist()


def _samples_of(samples: object) -> int:
    value = integer_argument(samples, "samples")
    if value <= 0:
        raise ValueError(f"samples is {value}; it must be at least 1")
    if value > MAX_COUNT:
        raise ValueError(f"samples is {value}; the counts must add up to at most {MAX_COUNT}")
    return value


def _counts_from_library(name: str, sizes: Counts, *arguments: Any) -> Counts:
    """Runs blendindex_weighted_counts or blendindex_epoch_counts; ValueError with the library's
    message when the arguments make no blend."""
    counts = np.zeros(len(sizes), dtype=np.uint64)
    status, message = _library.call_with_message(
        getattr(_library.library(), name), _library.uint64_pointer(sizes), len(sizes), *arguments,
        _library.uint64_pointer(counts),
    )
    if status != _library.OK:
        raise ValueError(message)
    return counts


def weighted_counts(sizes: Sequence[int], weights: Sequence[float], samples: int) -> List[int]:
    """Counts that add up to samples, in proportion to the weights (already checked doubles), as
    the library computes them for every face of it."""
    factors = np.array(weights, dtype=np.float64)
    return _counts_from_library(
        "blendindex_weighted_counts", np.array(sizes, dtype=np.uint64),
        _library.double_pointer(factors), samples,
    ).tolist()


def epoch_counts(sizes: Sequence[int], epochs: Sequence[float]) -> List[int]:
    """size[i] * epochs[i] records for each dataset, rounded to the nearest integer, halves up,
    as the library computes them."""
    factors = np.array(epochs, dtype=np.float64)
    return _counts_from_library(
        "blendindex_epoch_counts", np.array(sizes, dtype=np.uint64),
        _library.double_pointer(factors),
    ).tolist()


@dataclass(frozen=True)
class Plan:
    """The checked arguments of an order or a build in the library's form: the sizes, the
    records each dataset gets (counts, the sizes for a plain blend) and what they add up to, and
    the weights and samples or the epochs of a blend (all None for a plain one). The arrays are
    C-contiguous, for the library to read through their addresses."""

    sizes: Counts
    counts: Counts
    total: int
    weights: Optional[Doubles] = None
    samples: Optional[int] = None
    epochs: Optional[Doubles] = None

    @property
    def blended(self) -> bool:
        return self.weights is not None or self.epochs is not None

    def set_blend(self, options: Any) -> None:
        """Sets the blend fields of a build's or an order's options struct to this plan's; the
        arrays must outlive the call that reads the options."""
        if self.weights is not None:
            options.blend = _library.BLEND_WEIGHTED
            options.weights = _library.double_pointer(self.weights)
            options.samples = self.samples
        elif self.epochs is not None:
            options.blend = _library.BLEND_EPOCHS
            options.epochs = _library.double_pointer(self.epochs)

    def blend(self) -> Optional[Blend]:
        """The Blend of a weighted or upsampled plan, None for a plain one."""
        if self.weights is not None:
            return Blend(sizes=tuple(self.sizes.tolist()), counts=tuple(self.counts.tolist()),
                         weights=tuple(self.weights.tolist()), samples=self.samples)
        if self.epochs is not None:
            return Blend(sizes=tuple(self.sizes.tolist()), counts=tuple(self.counts.tolist()),
                         epochs=tuple(self.epochs.tolist()))
        return None


def plan(
    sizes: Iterable[object],
    *,
    weights: Optional[Iterable[object]] = None,
    samples: Optional[object] = None,
    epochs: Optional[Iterable[object]] = None,
) -> Plan:
    """The checked plan of these arguments; ValueError for arguments that make no blend
    (TypeError for sizes that are not integers). Its total may exceed 2^64 - 1 (plain sizes
    that add up to more): planned() refuses that."""
    size_array = unsigned_array(sizes)  # read once: sizes may be an iterator
    if epochs is not None:
        if weights is not None or samples is not None:
            raise ValueError("epochs cannot be combined with weights or samples")
        epoch_array = double_array(epochs, "epoch", len(size_array))
        counts = _counts_from_library(
            "blendindex_epoch_counts", size_array, _library.double_pointer(epoch_array)
        )
        return Plan(size_array, counts, exact_sum(counts), epochs=epoch_array)
    if weights is None and samples is None:
        return Plan(size_array, size_array, exact_sum(size_array))
    if weights is None:
        raise ValueError("samples needs weights")
    if samples is None:
        raise ValueError("weights need the number of samples")
    weight_array = double_array(weights, "weight", len(size_array))
    sample_count = _samples_of(samples)
    counts = _counts_from_library(
        "blendindex_weighted_counts", size_array, _library.double_pointer(weight_array),
        sample_count,
    )
    return Plan(size_array, counts, sample_count, weights=weight_array, samples=sample_count)


def planned(
    sizes: Iterable[object],
    *,
    weights: Optional[Iterable[object]] = None,
    samples: Optional[object] = None,
    epochs: Optional[Iterable[object]] = None,
) -> Plan:
    """plan(), and ValueError when the counts add up to more records than 64 bits count."""
    result = plan(sizes, weights=weights, samples=samples, epochs=epochs)
    if result.total > MAX_COUNT:
        raise ValueError(
            f"the sizes add up to {result.total}, more than the {MAX_COUNT} records an "
            "index can hold"
        )
    return result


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
    return plan(sizes, weights=weights, samples=samples, epochs=epochs).blend()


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
    size_array = unsigned_array(sizes)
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
        _library.uint64_pointer(size_array), size_array.size, key, pairs.ctypes.data, len(pairs)
    )
    if status != _library.OK:  # the records were checked above, so this is not expected
        raise ValueError(f"the records do not fit the sizes: {_library.status_text(status)}")
    return np.ascontiguousarray(pairs[:, 1])
