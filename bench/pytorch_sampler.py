"""Measures the torch samplers against torch's own on the same data: samples/s of the sampler
alone and inside a DataLoader, the time to the first batch, and the memory that the main process
and each DataLoader worker hold. This is a measurement, never a test: the figures depend on the
machine and on what else runs on it.

Samplers: torch's RandomSampler and DistributedSampler (shuffle=True, the usual DDP choice) over
a dataset of the total's length; DistributedBlendSampler unseeded and seeded (epoch 1), and
IndexSampler seeded, over the blend; BlendSampler(yields="indices") at a chunk of 65,536 and of
10^6. Every sampler covers one replica of WORLD, as one rank of a job would, so all of them hand
out the same number of records.

The DataLoader's dataset costs next to nothing per item (it returns the index), so the loader's
figures are the ceiling a sampler allows, not what a training job sees. The peak is what the
sampler holds while it is iterated in the main process (tracemalloc). A worker's memory is its
private resident memory (Private_Clean + Private_Dirty of /proc/PID/smaps_rollup): what it holds
beyond the pages it shares with the main process after the fork.

Usage, from the root of a checkout after the build:
    PYTHONPATH=python python3 bench/pytorch_sampler.py [RECORDS] [WORKERS] [WORLD]
"""

import os
import shutil
import sys
import tempfile
import time
import tracemalloc

import torch
from torch.utils.data import DataLoader, DistributedSampler, RandomSampler

import blendindex

BATCH = 256


class Indices(torch.utils.data.Dataset):
    """Item i is i: the loader's cost without a real dataset's."""

    def __init__(self, length):
        self.length = length

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        return index


def private_kib(pid):
    """The private resident memory of a process in KiB, from smaps_rollup."""
    total = 0
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


def alone(make, repeats=3):
    """Samples/s of iterating the sampler to its end, the best of a few runs."""
    best = float("inf")
    for _ in range(repeats):
        sampler = make()
        start = time.monotonic()
        for _ in sampler:
            pass
        best = min(best, time.monotonic() - start)
    return len(sampler) / best


def peak_kib(make):
    """The most memory that an iteration of the sampler held at once, in KiB, as tracemalloc
    sees it (Python objects and numpy's arrays, torch's tensors not): untimed, as tracing slows
    every allocation."""
    tracemalloc.start()
    try:
        for _ in make():
            pass
        return tracemalloc.get_traced_memory()[1] // 1024
    finally:
        tracemalloc.stop()


def in_loader(make, length, workers):
    """Samples/s of a DataLoader over the sampler to its end, the time to its first batch, and
    each worker's private memory once the loader runs."""
    sampler = make()
    loader = DataLoader(Indices(length), batch_size=BATCH, sampler=sampler, num_workers=workers)
    start = time.monotonic()
    batches = iter(loader)
    next(batches)
    first = time.monotonic() - start
    worker_kib = []
    records = BATCH
    for number, batch in enumerate(batches):
        records += len(batch)
        if number == 200 and workers:
            worker_kib = [private_kib(worker.pid) for worker in batches._workers]
    seconds = time.monotonic() - start
    del batches
    return records / seconds, first, worker_kib


def samplers(sizes, total, prefix, world):
    common = {"num_replicas": world, "rank": world - 1}

    def seeded_epoch(make):
        def made():
            sampler = make()
            sampler.set_epoch(1)
            return sampler
        return made

    shard = {"rank": world - 1, "ranks": world}
    return [
        ("torch RandomSampler (1 replica's length)",
         lambda: RandomSampler(range(total), num_samples=-(-total // world))),
        ("torch DistributedSampler shuffle=True",
         lambda: DistributedSampler(range(total), shuffle=True, **common)),
        ("DistributedBlendSampler, no seed",
         lambda: blendindex.DistributedBlendSampler(sizes, **common)),
        ("DistributedBlendSampler, seed, epoch 1",
         seeded_epoch(lambda: blendindex.DistributedBlendSampler(sizes, seed=5, **common))),
        ("IndexSampler, seed, epoch 1",
         seeded_epoch(lambda: blendindex.IndexSampler(prefix, seed=5, **common))),
        ("BlendSampler indices, chunk 65,536",
         lambda: blendindex.BlendSampler(sizes, **shard)),
        ("BlendSampler indices, chunk 10^6 (capped)",
         lambda: blendindex.BlendSampler(sizes, chunk=10**6, **shard)),
    ]


def main(records=4_000_000, workers=2, world=4):
    torch.set_num_threads(1)
    # Log-spread sizes, as real blends are: each dataset about twice the size of the next.
    weights = [2.0 ** -i for i in range(8)]
    sizes = [max(1, int(records * w / sum(weights))) for w in weights]
    total = sum(sizes)
    directory = tempfile.mkdtemp(prefix="blendindex-bench-")
    try:
        prefix = os.path.join(directory, "index")
        blendindex.build(sizes, prefix, progress=False)
        print(f"{total} records in {len(sizes)} datasets, one replica of {world} "
              f"({-(-total // world)} records), batch {BATCH}, {workers} workers, "
              f"{os.cpu_count()} cores")
        print(f"{'sampler':44s} {'alone/s':>11s} {'peak KiB':>9s} {'loader/s':>10s} "
              f"{'1st batch':>9s}  worker private KiB")
        for name, make in samplers(sizes, total, prefix, world):
            rate, grown = alone(make), peak_kib(make)
            loader_rate, first, worker_kib = in_loader(make, total, workers)
            print(f"{name:44s} {rate:11,.0f} {grown:9,d} {loader_rate:10,.0f} "
                  f"{first * 1e3:7.1f}ms  {', '.join(f'{k:,d}' for k in worker_kib)}")
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main(*[int(value) for value in sys.argv[1:]])
