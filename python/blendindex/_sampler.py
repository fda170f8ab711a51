"""Torch-shaped samplers over the blended order: every rank of a job gets a shard of the same
length, each epoch has an order of its own, and the position in an epoch is a small state that
resumes every rank at its next record.

DistributedBlendSampler computes the order from the sizes, as records() does; IndexSampler reads
it from a built index. Both hand out the ConcatDataset index of each record's sample, in the same
order for the same arguments. docs/pytorch.md describes their rules; this module is the one place
that implements them.
"""

import hashlib
import operator
import os
import sys
from typing import Any, Dict, Iterable, Iterator, List, Optional, Tuple

import numpy as np

from . import _blend, _index, _order

# The version of the rules that turn the arguments into each rank's records: the shard rule, the
# padding, and the seed of each epoch. A state records it, and a sampler refuses a state of
# another version, whose positions would name other records.
STATE_VERSION = 1

DEFAULT_CHUNK = _order.DEFAULT_CHUNK

_MASK = 2**64 - 1
# Separates the seeds of epochs from every other use of the chain below: the ASCII of "epoch".
_EPOCH_DOMAIN = 0x65706F6368


def _mix64(z: int) -> int:
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK
    return z ^ (z >> 31)


def _chain(state: int, value: int) -> int:
    return _mix64((state + value + 0x9E3779B97F4A7C15) & _MASK)


def epoch_seed(seed: object, epoch: object) -> int:
    """The seed of the order of one epoch: seed itself for epoch 0, so that epoch 0 is the order
    that records(..., seed=seed) gives, and chain(chain(0x65706f6368, seed), epoch) for every
    later epoch, with the mixer of docs/permutation.md. Both are integers from 0 to 2^64 - 1."""
    key = _blend.unsigned(seed, "seed")
    number = _blend.unsigned(epoch, "epoch")
    if number == 0:
        return key
    return _chain(_chain(_EPOCH_DOMAIN, key), number)


def _world(num_replicas: Optional[object], rank: Optional[object]) -> Tuple[int, int]:
    """The number of replicas and this one's rank: those given, else torch.distributed's when its
    default group is initialised, else one replica of rank 0.

    torch is never imported here: a process that has not imported torch.distributed has no group
    to ask."""
    if num_replicas is None or rank is None:
        distributed = sys.modules.get("torch.distributed")
        if (distributed is not None and distributed.is_available()
                and distributed.is_initialized()):
            if num_replicas is None:
                num_replicas = distributed.get_world_size()
            if rank is None:
                rank = distributed.get_rank()
    replicas = 1 if num_replicas is None else _blend.unsigned(num_replicas, "num_replicas")
    place = 0 if rank is None else _blend.unsigned(rank, "rank")
    if replicas == 0:
        raise ValueError("num_replicas is 0; it must be at least 1")
    if place >= replicas:
        raise ValueError(f"rank {place} of {replicas} replicas; it must be below num_replicas")
    return replicas, place


def _digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()[:32]


class _Progress:
    """How far one iteration has got: before records came ahead of the list that items walks.

    The count is read from the list iterator's length hint, so handing out a record costs nothing
    beyond yielding it."""

    __slots__ = ("before", "length", "items")

    def __init__(self, before: int) -> None:
        self.before = before
        self.length = 0
        self.items: Iterator[int] = iter(())

    def step(self, values: List[int]) -> Iterator[int]:
        self.before += self.length
        self.length = len(values)
        self.items = iter(values)
        return self.items

    def consumed(self) -> int:
        return self.before + self.length - operator.length_hint(self.items)


class _ComputedRecords:
    """The order computed by the library from the sizes and the blend, for a seed at a time.

    Only the arguments are pickled; the library's form of the order is made again on first use."""

    def __init__(self, sizes: List[int], blend: Dict[str, Any]) -> None:
        self.sizes = sizes
        self.blend = blend
        self._order: Optional[_order._Order] = None
        self._order_seed: Optional[int] = None

    def __getstate__(self) -> Dict[str, Any]:
        return {"sizes": self.sizes, "blend": self.blend}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__init__(state["sizes"], state["blend"])  # type: ignore[misc]

    def order(self, seed: Optional[int]) -> "_order._Order":
        if self._order is None or self._order_seed != seed:
            self._order = _order._Order(self.sizes, seed=seed, **self.blend)
            self._order_seed = seed
        return self._order

    def samples(
        self, seed: Optional[int], start: int, stop: int, chunk: int
    ) -> Iterator[Tuple[np.ndarray, np.ndarray]]:
        """(datasets, samples) of the records [start, stop), at most chunk at a time."""
        order = self.order(seed)
        wrapped = order.blended and seed is None
        sizes = np.array(self.sizes, dtype=np.uint64) if wrapped else None
        buffer = np.empty((min(chunk, stop - start), 2), dtype=np.uint64)
        with order.open(start, stop) as cursor:
            while True:
                written = cursor.fill(buffer[: min(chunk, stop - cursor.position)])
                if written == 0:
                    return
                block = buffer[:written]
                if sizes is None:
                    # Seeded samples are below their dataset's size already, as is every draw
                    # of a plain order.
                    yield block[:, 0], block[:, 1]
                else:
                    yield block[:, 0], block[:, 1] % sizes[block[:, 0]]


def _opened_index(
    prefix: _index.Prefix, sizes: Optional[Iterable[object]]
) -> Tuple[np.ndarray, List[int], Optional[_blend.Blend]]:
    """The records of the index at prefix, mapped, with the sizes and the blend it was built
    from, all from one opening of its files (so that they are of one build), after checking its
    sizes against those given."""
    with _index._OpenIndex(_index._prefix_bytes(prefix)) as opened:
        if sizes is not None:
            _index._check_sizes(opened, sizes)
        return opened.mapped(), opened.sizes.tolist(), opened.blend()


class _FileRecords:
    """The order read from a built index, mapped again on first use after unpickling, when it
    must still be the index of the same sizes, blend and total."""

    def __init__(self, prefix: _index.Prefix, sizes: List[int], blend: Optional[_blend.Blend],
                 total: int, index: Optional[np.ndarray]) -> None:
        self.prefix = prefix
        self.sizes = sizes
        self.blend = blend
        self.total = total
        self._index = index

    def __getstate__(self) -> Dict[str, Any]:
        return {"prefix": self.prefix, "sizes": self.sizes, "blend": self.blend,
                "total": self.total}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__init__(state["prefix"], state["sizes"], state["blend"],  # type: ignore[misc]
                      state["total"], None)

    def _mapped(self) -> np.ndarray:
        if self._index is None:
            index, sizes, blend = _opened_index(self.prefix, None)
            if (len(index), sizes, blend) != (self.total, self.sizes, self.blend):
                raise _index.BlendIndexError(
                    f"the index of prefix {self.prefix!r} is another order now than the one of "
                    f"{self.total} records it held when the sampler was made"
                )
            self._index = index
        return self._index

    def samples(
        self, seed: Optional[int], start: int, stop: int, chunk: int
    ) -> Iterator[Tuple[np.ndarray, np.ndarray]]:
        index = self._mapped()
        sizes = np.array(self.sizes, dtype=np.uint64)
        for begin in range(start, stop, chunk):
            block = np.asarray(index[begin:min(begin + chunk, stop)])
            if seed is None:
                # A record (d, j) stands for sample j mod sizes[d]; a plain index has j below
                # the size already, and the remainder leaves it as it is.
                yield block[:, 0], block[:, 1] % sizes[block[:, 0]]
            else:
                yield block[:, 0], _blend.sample_indexes(block, self.sizes, seed)


class _ShardedSampler:
    """The rules both samplers share: the shards, the epochs, the state and pickling."""

    def __init__(
        self,
        source: Any,
        sizes: List[int],
        blend: Optional[_blend.Blend],
        total: int,
        num_replicas: Optional[object],
        rank: Optional[object],
        drop_last: bool,
        seed: Optional[object],
        chunk: object,
    ) -> None:
        self.num_replicas, self.rank = _world(num_replicas, rank)
        if not isinstance(drop_last, (bool, np.bool_)):
            raise TypeError(f"drop_last is {drop_last!r}, not a bool")
        self.drop_last = bool(drop_last)
        self.seed: Optional[int] = None if seed is None else _blend.unsigned(seed, "seed")
        self.chunk = _blend.unsigned(chunk, "chunk")
        if self.chunk == 0:
            raise ValueError("chunk is 0; it must be at least 1")
        if sum(sizes) > _blend.MAX_COUNT:
            raise ValueError(
                f"the sizes add up to more than {_blend.MAX_COUNT}, so the samples have no "
                "uint64 index in one concatenation"
            )
        self.total: int = total
        # Every rank gets num_samples records, as torch's DistributedSampler gives them:
        # ceil(T / N) with the shortfall taken again from the start of the order, or floor(T / N)
        # with the last T mod N records left out.
        self.num_samples: int = (
            total // self.num_replicas if self.drop_last else -(-total // self.num_replicas)
        )
        self.total_size: int = self.num_samples * self.num_replicas
        self.epoch = 0
        self._source = source
        self._sizes = sizes
        offsets, running = [], 0
        for size in sizes:
            offsets.append(running)
            running += size
        self._offsets = np.array(offsets, dtype=np.uint64)
        self._identity = {
            "sizes": _digest(",".join(map(str, sizes)).encode()),
            "blend": "plain" if blend is None else _digest(blend.to_json()),
            "seed": "none" if self.seed is None else str(self.seed),
            "shards": f"contiguous:{self.num_replicas}:{'drop' if self.drop_last else 'pad'}",
        }
        self._resume = 0
        self._progress: Optional[_Progress] = None

    def __len__(self) -> int:
        return self.num_samples

    def __iter__(self) -> Iterator[int]:
        progress = _Progress(self._resume)
        self._resume = 0
        self._progress = progress
        return self._indices(progress, self._epoch_seed())

    def __getstate__(self) -> Dict[str, Any]:
        # A copy is the sampler as configured, at its epoch and with a resume not yet taken up;
        # an iteration under way belongs to its iterator, which is not copied.
        state = dict(self.__dict__)
        state["_progress"] = None
        return state

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__dict__.update(state)

    def _epoch_seed(self) -> Optional[int]:
        return None if self.seed is None else epoch_seed(self.seed, self.epoch)

    def _segments(self, first: int, last: int) -> Iterator[Tuple[int, int]]:
        """The positions [first, last) of the padded order, where position p holds record
        p mod total, as ranges of the order itself."""
        position = first
        while position < last:
            start = position % self.total
            length = min(last - position, self.total - start)
            yield start, start + length
            position += length

    def _indices(self, progress: _Progress, seed: Optional[int]) -> Iterator[int]:
        first = self.rank * self.num_samples + progress.before
        last = (self.rank + 1) * self.num_samples
        for start, stop in self._segments(first, last):
            for datasets, samples in self._source.samples(seed, start, stop, self.chunk):
                yield from progress.step((self._offsets[datasets] + samples).tolist())

    def set_epoch(self, epoch: object) -> None:
        """Makes the next iteration give the order of this epoch (an integer from 0 to
        2^64 - 1). Without a seed every epoch has the same order. A resume that
        load_state_dict set up is kept for its own epoch and dropped for any other."""
        number = _blend.unsigned(epoch, "epoch")
        if number != self.epoch:
            self._resume = 0
            self._progress = None
        self.epoch = number

    def state_dict(self, consumed: Optional[object] = None) -> Dict[str, Any]:
        """Where this rank stands: the epoch, how many records of it the rank has consumed, and
        what identifies the order and the shards, as plain ints and strings.

        consumed defaults to the records that the latest iteration has handed out (with those
        before a resume). A DataLoader with workers draws ahead of the training loop, so there
        the loop should pass what it has taken itself: batches times batch size in this epoch,
        counting those before a resume."""
        if consumed is not None:
            count = _blend.unsigned(consumed, "consumed")
            if count > self.num_samples:
                raise ValueError(
                    f"consumed is {count}, beyond the {self.num_samples} records of a shard"
                )
        elif self._progress is not None:
            count = self._progress.consumed()
        else:
            count = self._resume
        return {"version": STATE_VERSION, **self._identity, "epoch": self.epoch,
                "consumed": count}

    def load_state_dict(self, state: Dict[str, Any]) -> None:
        """Sets the epoch and makes the next iteration start at the rank's record consumed + 1.
        Raises ValueError for a state of another order, other shards or another version; a
        state that any rank of the same job wrote serves every rank, as their shards are of one
        length."""
        if not isinstance(state, dict):
            raise TypeError(f"the state is {type(state).__name__}, not a dict")
        version = state.get("version")
        if version != STATE_VERSION:
            raise ValueError(
                f"the state is of version {version!r}; this sampler reads version "
                f"{STATE_VERSION}"
            )
        expected = set(self._identity) | {"version", "epoch", "consumed"}
        if set(state) != expected:
            raise ValueError(f"the state has the keys {sorted(state)}, not {sorted(expected)}")
        for key, ours in self._identity.items():
            if state[key] != ours:
                raise ValueError(
                    f"the state is of another order: its {key} is {state[key]!r}, this "
                    f"sampler's is {ours!r}"
                )
        epoch = _blend.unsigned(state["epoch"], "the state's epoch")
        consumed = _blend.unsigned(state["consumed"], "the state's consumed")
        if consumed > self.num_samples:
            raise ValueError(
                f"the state has consumed {consumed} records, beyond the {self.num_samples} "
                "of a shard"
            )
        self.epoch = epoch
        self._resume = consumed
        self._progress = None


class DistributedBlendSampler(_ShardedSampler):
    """The blended order of these sizes as a torch sampler: each iteration hands out this rank's
    records of the current epoch as ints, the index of each record's sample in a ConcatDataset
    of the datasets in the order of sizes.

    sizes, weights, samples and epochs make the order of records(). num_replicas and rank default
    to torch.distributed's world size and rank when its default group is initialised, and to one
    replica otherwise. Every rank gets len() = num_samples records: ceil(T / N) of a total T
    with drop_last False (the shortfall taken from the start of the order again), floor(T / N)
    with drop_last True (the last T mod N records left out), as torch's DistributedSampler does.
    Rank r's records are the positions [r * len, (r + 1) * len) of that padded or cut order: a
    contiguous shard, which keeps every dataset's share on every rank as close to the blend's as
    the order keeps it after every position.

    With a seed, epoch e takes the samples of each dataset in the order of epoch_seed(seed, e),
    and epoch 0 is records(..., seed=seed); without one, every epoch is the same order. set_epoch
    chooses the epoch, state_dict and load_state_dict save and resume the position. The library's
    order is made in the process that iterates, a chunk of records at a time.
    """

    def __init__(
        self,
        sizes: Iterable[object],
        *,
        num_replicas: Optional[object] = None,
        rank: Optional[object] = None,
        drop_last: bool = False,
        seed: Optional[object] = None,
        weights: Optional[Iterable[object]] = None,
        samples: Optional[object] = None,
        epochs: Optional[Iterable[object]] = None,
        chunk: object = DEFAULT_CHUNK,
    ) -> None:
        size_list = _blend.unsigned_sizes(sizes)  # read once: sizes may be an iterator
        blend_arguments = {
            "weights": None if weights is None else list(weights),
            "samples": samples,
            "epochs": None if epochs is None else list(epochs),
        }
        plan = _blend.planned(size_list, **blend_arguments)
        super().__init__(
            _ComputedRecords(size_list, blend_arguments), size_list, plan.blend(), plan.total,
            num_replicas, rank, drop_last, seed, chunk,
        )


class IndexSampler(_ShardedSampler):
    """DistributedBlendSampler over the index built at prefix: the same records as
    DistributedBlendSampler of the sizes and blend that the index was built from, read from the
    file instead of computed.

    The sizes and blend come from the index's files. Given, sizes, and weights and samples or
    epochs, are checked against them (BlendIndexError, ValueError). The other arguments are
    DistributedBlendSampler's. The file is mapped again in a process that unpickles the sampler.
    """

    def __init__(
        self,
        prefix: _index.Prefix,
        *,
        num_replicas: Optional[object] = None,
        rank: Optional[object] = None,
        drop_last: bool = False,
        seed: Optional[object] = None,
        sizes: Optional[Iterable[object]] = None,
        weights: Optional[Iterable[object]] = None,
        samples: Optional[object] = None,
        epochs: Optional[Iterable[object]] = None,
        chunk: object = DEFAULT_CHUNK,
    ) -> None:
        index, recorded, blend = _opened_index(prefix, sizes)
        if weights is not None or samples is not None or epochs is not None:
            asked = _blend.plan_blend(recorded, weights=weights, samples=samples, epochs=epochs)
            if asked != blend:
                raise ValueError(
                    f"the index of prefix {os.fsdecode(prefix)!r} is not of the blend asked for"
                )
        super().__init__(
            _FileRecords(prefix, recorded, blend, len(index), index), recorded, blend, len(index),
            num_replicas, rank, drop_last, seed, chunk,
        )
