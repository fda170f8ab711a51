"""The checks of the numbers a caller passes: counts as uint64, weights and epochs as doubles.

Every call of records(), counts_at(), BlendSampler() and build() checks each of its sizes, so for
a million datasets the checks must not cost a Python step per size. Lists of plain ints or floats
and numpy arrays are checked with numpy in one pass; anything else, and any value that a fast
check does not pass, goes through the per-value checks, which name the first bad value.
"""

import math
import numbers
import operator
from typing import Iterable, List, Optional

import numpy as np
import numpy.typing as npt

MAX_COUNT = 2**64 - 1

Counts = npt.NDArray[np.uint64]
Doubles = npt.NDArray[np.float64]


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


def integer_argument(value: object, what: str) -> int:
    """value as a Python int, for an argument that must be a count: ValueError for what is no
    integer (bool included); the caller checks the range."""
    if isinstance(value, (bool, np.bool_)):
        raise ValueError(f"{what} is {value!r}, not an integer")
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise ValueError(f"{what} is {value!r}, not an integer") from None


def _fast_integers(items: object) -> Optional[Counts]:
    """items as uint64 when a vectorised check can tell that every one is an integer from 0 to
    2^63 - 1 (or, for an unsigned numpy array, to 2^64 - 1); None when it cannot say, for the
    per-value checks to decide and to name the culprit."""
    if isinstance(items, np.ndarray):
        if items.ndim != 1 or items.dtype.kind not in "iu":
            return None
        if items.dtype.kind == "i" and items.size and items.min() < 0:
            return None
        return np.array(items, dtype=np.uint64)  # a copy: the caller may change theirs later
    assert isinstance(items, list)
    # Exact types only: bool is an int subclass, and other subclasses may convert in their own
    # ways. set(map(type, ...)) runs in C, without a bytecode per value.
    if not set(map(type, items)) <= _INTEGER_TYPES:
        return None
    try:
        # int64 and not uint64: numpy would wrap a negative value into uint64 silently. Values
        # from 2^63 up fail here and are left to the per-value checks.
        signed = np.fromiter(items, dtype=np.int64, count=len(items))
    except (OverflowError, ValueError, TypeError):
        return None
    if signed.size and signed.min() < 0:
        # Negative, or a numpy uint64 from 2^63 up that int64 wrapped.
        return None
    return signed.view(np.uint64)


_INTEGER_TYPES = {int, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32,
                  np.uint64, np.longlong, np.ulonglong}


def _is_one_dimensional(values: object) -> bool:
    """Whether values is a one-dimensional numpy array, which is checked as a whole; other arrays
    are read as the sequences of their rows, as any iterable is."""
    return isinstance(values, np.ndarray) and values.ndim == 1


def unsigned_array(values: Iterable[object], what: str = "size") -> Counts:
    """The values as a uint64 array, each checked to be an integer from 0 to 2^64 - 1 (unsigned's
    TypeError and ValueError, naming the first value that is not, as "size 3 is ...")."""
    # Read once: values may be an iterator.
    items = values if _is_one_dimensional(values) else list(values)
    fast = _fast_integers(items)
    if fast is not None:
        return fast
    checked = [unsigned(item, f"{what} {position}") for position, item in enumerate(items)]
    return np.array(checked, dtype=np.uint64).reshape(len(checked))


def exact_sum(counts: Counts) -> int:
    """The sum of uint64 counts as a Python int, without numpy's wrap-around: the high and low
    halves of the values are added apart, and neither sum can overflow below 2^32 values."""
    high = int((counts >> np.uint64(32)).sum(dtype=np.uint64))
    low = int((counts & np.uint64(0xFFFFFFFF)).sum(dtype=np.uint64))
    return (high << 32) + low


_NUMBER_TYPES = {int, float, np.float16, np.float32, np.float64} | _INTEGER_TYPES


def _fast_doubles(items: object) -> Optional[Doubles]:
    """items as finite, non-negative doubles when a vectorised check can tell; None otherwise."""
    if isinstance(items, np.ndarray):
        if items.ndim != 1 or items.dtype.kind not in "iuf":
            return None
        doubles = np.array(items, dtype=np.float64)
    else:
        assert isinstance(items, list)
        if not set(map(type, items)) <= _NUMBER_TYPES:
            return None
        try:
            doubles = np.fromiter(items, dtype=np.float64, count=len(items))
        except (OverflowError, ValueError, TypeError):
            return None
    if not (np.isfinite(doubles).all() and (doubles >= 0).all()):
        return None
    return doubles


def _double(item: object, what: str, position: int) -> float:
    if isinstance(item, (bool, np.bool_)) or not isinstance(item, numbers.Real):
        raise ValueError(f"{what} {position} is {item!r}, not a number")
    try:
        value = float(item)
    except OverflowError:
        value = math.inf
    if not math.isfinite(value) or value < 0:
        raise ValueError(f"{what} {position} is {item!r}; it must be finite and not negative")
    return value


def double_array(values: Optional[Iterable[object]], what: str, dataset_count: int) -> Doubles:
    """Weights or epochs as doubles, each finite and not negative, one per dataset; ValueError
    naming the first that is not."""
    if values is None:
        raise ValueError(f"no {what}s")
    try:
        items = values if _is_one_dimensional(values) else list(values)
    except TypeError:
        raise ValueError(f"the {what}s are {values!r}, not a sequence of numbers") from None
    if len(items) != dataset_count:
        raise ValueError(f"{len(items)} {what}s for {dataset_count} datasets")
    fast = _fast_doubles(items)
    if fast is not None:
        return fast
    checked: List[float] = [_double(item, what, position) for position, item in enumerate(items)]
    return np.array(checked, dtype=np.float64).reshape(len(checked))
