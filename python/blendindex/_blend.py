"""Weighted and upsampled blends: how many records each dataset gets, and PREFIX.blend.json.

A weighted blend gives dataset i about samples * w[i] / sum(w) records, an upsampled one about
size[i] * epochs[i]; the index is then the ordinary blend of those counts, and its record (d, j)
stands for sample j mod size[d] of dataset d. The `blendindex` tool computes the counts by the
same steps in IEEE-754 doubles, so that both give the same counts for the same arguments, byte for
byte; the order of every operation below is part of that agreement.
"""

import json
import math
import numbers
import operator
import os
import secrets
import threading
from dataclasses import dataclass
from typing import Iterable, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

MAX_COUNT = 2**64 - 1
_TWO_TO_THE_64 = 2.0**64


@dataclass(frozen=True)
class Blend:
    """How an index was blended: the datasets' sizes, the records each dataset got (counts), and
    either the weights and the number of samples or the epochs they came from."""

    sizes: Tuple[int, ...]
    counts: Tuple[int, ...]
    weights: Optional[Tuple[float, ...]] = None
    samples: Optional[int] = None
    epochs: Optional[Tuple[float, ...]] = None

    def sample_indexes(self, records: npt.ArrayLike) -> "npt.NDArray[np.uint64]":
        """sample_indexes(records, self.sizes)."""
        return sample_indexes(records, self.sizes)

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
    # repr gives the shortest digits that read back as the same double, which the tool forms too.
    return "[" + ",".join(repr(value) for value in values) + "]"


def unsigned_sizes(sizes: Iterable[object], what: str = "size") -> List[int]:
    """The sizes as Python ints, each checked to be an integer from 0 to 2^64 - 1."""
    values = []
    for position, size in enumerate(sizes):
        try:
            value = operator.index(size)
        except TypeError:
            raise TypeError(f"{what} {position} is {size!r}, not an integer") from None
        if not 0 <= value <= MAX_COUNT:
            raise ValueError(f"{what} {position} is {value}, outside 0 to {MAX_COUNT}")
        values.append(value)
    return values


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


def weighted_counts(sizes: Sequence[int], weights: Sequence[float], samples: int) -> List[int]:
    """Counts that add up to samples, in proportion to the weights (already checked doubles).

    Each dataset first gets the integer part of its quota (w[i] / W) * samples, W being the weights
    added from left to right; the samples still missing go one each to the datasets of largest
    fractional part (the lower index among equal ones), again and again while some are missing, and
    never to a dataset of weight 0. Rounding can make the integer parts add up to more than
    samples; the excess is then taken back one each from the smallest fractional parts (the higher
    index among equal ones), from datasets that still have a record.
    """
    total = 0.0
    for weight in weights:
        total += weight
    if total == 0 or not math.isfinite(total):
        raise ValueError(f"the weights add up to {total!r}; the sum must be finite and above 0")
    for position, (size, weight) in enumerate(zip(sizes, weights)):
        if weight > 0 and size == 0:
            raise ValueError(
                f"dataset {position} has weight {weight!r} but no sample to draw from"
            )

    samples_as_double = float(samples)
    quotas = [(weight / total) * samples_as_double for weight in weights]
    counts = [
        min(MAX_COUNT if quota >= _TWO_TO_THE_64 else math.floor(quota), samples)
        for quota in quotas
    ]
    fractions = [quota - math.floor(quota) for quota in quotas]
    assigned = sum(counts)
    if assigned < samples:
        order = sorted(
            (i for i, weight in enumerate(weights) if weight > 0),
            key=lambda i: (-fractions[i], i),
        )
        rounds, rest = divmod(samples - assigned, len(order))
        for rank, i in enumerate(order):
            counts[i] += rounds + (1 if rank < rest else 0)
    elif assigned > samples:
        order = sorted(range(len(counts)), key=lambda i: (fractions[i], -i))
        excess = assigned - samples
        while excess > 0:
            holders = [i for i in order if counts[i] > 0]
            # Whole rounds at once, as many as leave every holder at least 0; then what is left
            # of one round goes to the first holders.
            rounds = min(excess // len(holders), min(counts[i] for i in holders))
            if rounds == 0:
                for i in holders[:excess]:
                    counts[i] -= 1
                break
            for i in holders:
                counts[i] -= rounds
            excess -= rounds * len(holders)
    return counts


def epoch_counts(sizes: Sequence[int], epochs: Sequence[float]) -> List[int]:
    """size[i] * epochs[i] records for each dataset, the product taken in double and rounded to
    the nearest integer, halves up."""
    counts = []
    for position, (size, epoch) in enumerate(zip(sizes, epochs)):
        product = float(size) * epoch
        if product >= _TWO_TO_THE_64:
            raise ValueError(
                f"dataset {position}: {size} samples times {epoch!r} epochs is {product!r}, "
                f"more than {MAX_COUNT} records"
            )
        whole = math.floor(product)
        counts.append(whole + (1 if product - whole >= 0.5 else 0))
    if sum(counts) > MAX_COUNT:
        raise ValueError(f"the counts add up to {sum(counts)}, more than {MAX_COUNT}")
    return counts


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


def sample_indexes(records: npt.ArrayLike, sizes: Iterable[object]) -> "npt.NDArray[np.uint64]":
    """The sample of its dataset that each record stands for: j mod sizes[d] for a record (d, j).

    records is an (n, 2) array of (dataset, j) such as a slice of an index; sizes are the
    datasets' sizes (Blend.sizes; for a plain index, the sizes it was built from). Returns n
    uint64 values. Raises ValueError for records that name no dataset or a dataset of size 0.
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
    return array[:, 1] % dataset_sizes


def blend_path(prefix: bytes) -> bytes:
    return prefix + b".blend.json"


def remove_blend(prefix: bytes) -> None:
    """Removes PREFIX.blend.json (the name, never through a link) if it is there."""
    try:
        os.unlink(blend_path(prefix))
    except FileNotFoundError:
        pass


def write_blend(prefix: bytes, blend: Blend) -> None:
    """Writes PREFIX.blend.json through a temporary name, so that a reader sees no partial file."""
    path = blend_path(prefix)
    unique = f".tmp-{os.getpid()}-{threading.get_ident()}-{secrets.token_hex(4)}"
    temporary = path + unique.encode()
    try:
        with open(temporary, "xb") as file:
            file.write(blend.to_json())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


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
