"""Build and map blended dataset indexes from Python.

A blended index interleaves the samples of several datasets in one deterministic order. `build`
computes it with libblendindex and returns the records as a read-only (total_count, 2) array of
little-endian uint64 (dataset index, sample index); `load` maps an index that already exists. With
weights and a number of samples, or with epochs, datasets are upsampled or downsampled first:
`sample_indexes` turns records into the samples they stand for, and `read_blend` gives the blend's
description. A build reports its progress from the library's callback (progress=), stops cleanly
on Ctrl-C, and with reuse=True maps an index that several builders of one prefix would otherwise
each build again.

The same order is also a function of the position, with no file at all: `records(sizes, start,
stop)` computes any slice of it, `counts_at(sizes, position)` each dataset's share of its first
records, and `BlendSampler` hands out a range or one rank's shard in chunks, pairs or indices
(a torch sampler). With seed=, every pass over a dataset takes its samples in a pseudorandom
order of the seed.

For a torch training loop, `DistributedBlendSampler(sizes, ...)` and `IndexSampler(prefix, ...)`
hand every rank a shard of one length as ConcatDataset indices, with set_epoch, state_dict and
load_state_dict as torch's DistributedSampler and a resumable state (docs/pytorch.md).
"""

from ._blend import Blend, plan_blend, sample_indexes
from ._index import BlendIndexError, build, default_threads, load, read_blend
from ._library import LibraryNotFoundError, find_library
from ._order import BlendSampler, counts_at, records
from ._sampler import DistributedBlendSampler, IndexSampler, epoch_seed
from ._version import package_version as _package_version

__version__: str = _package_version()

__all__ = [
    "Blend",
    "BlendIndexError",
    "BlendSampler",
    "DistributedBlendSampler",
    "IndexSampler",
    "LibraryNotFoundError",
    "__version__",
    "build",
    "counts_at",
    "default_threads",
    "epoch_seed",
    "find_library",
    "load",
    "plan_blend",
    "read_blend",
    "records",
    "sample_indexes",
]
