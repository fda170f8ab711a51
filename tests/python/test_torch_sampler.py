"""The samplers under a real torch DataLoader and a 4-rank torch.distributed job over gloo: the
order equal to the index file with and without workers, epochs through persistent workers, a
resume from the loop's own count, and every rank of an uneven job finishing with one batch
count, its shards padded or cut as torch's DistributedSampler pads or cuts them."""

import collections
import json
import os
import pathlib
import pickle
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

import blendindex

try:
    import torch
    from torch.utils.data import ConcatDataset, DataLoader, DistributedSampler
except ImportError:  # the package needs no torch; these tests do
    torch = None

NEEDS_TORCH = unittest.skipIf(torch is None, "torch is not installed (Debian: python3-torch)")
RANKS_SCRIPT = pathlib.Path(__file__).resolve().parent / "sampler_ranks.py"
WORLD = 4
# A job that has not finished in this time is stuck, which is the fault the test looks for: it
# fails then instead of leaving CI waiting.
JOB_TIMEOUT = 120


def skip_forked_workers_under_tsan(test):
    """ThreadSanitizer kills a child forked from a process that runs threads (tqdm's monitor,
    left by the build's tests, say) as soon as it starts one, as a DataLoader worker does."""
    if "libtsan" in os.environ.get("LD_PRELOAD", ""):
        test.skipTest("ThreadSanitizer does not run the DataLoader's forked workers")


def ordered_indices(records, sizes, seed=None):
    """The ConcatDataset index of every record, from an index file's records."""
    offsets = np.concatenate([[0], np.cumsum(sizes, dtype=np.uint64)[:-1]]).astype(np.uint64)
    return (offsets[records[:, 0]] + blendindex.sample_indexes(records, sizes, seed)).tolist()


class Items(torch.utils.data.Dataset if torch is not None else object):
    """One dataset of a concatenation, whose item i is first + i: its index in the whole, so
    that a batch shows the indices the sampler gave."""

    def __init__(self, first, length):
        self.first = first
        self.length = length

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        return self.first + index


def loaded(loader):
    return [i for batch in loader for i in batch.tolist()]


@NEEDS_TORCH
class DataLoaderTest(unittest.TestCase):
    sizes = [40, 25, 6]
    blend = {"epochs": [1, 2, 3]}  # 108 records, the small ones upsampled

    def setUp(self):
        directory = tempfile.mkdtemp(prefix="blendindex-torch-")
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        self.prefix = os.path.join(directory, "index")
        self.records = np.asarray(
            blendindex.build(self.sizes, self.prefix, progress=False, **self.blend))
        # The datasets themselves, concatenated as a user would, so that the indices are
        # ConcatDataset's.
        firsts = np.cumsum([0] + self.sizes[:-1]).tolist()
        self.data = ConcatDataset([Items(f, n) for f, n in zip(firsts, self.sizes)])

    def samplers(self, **arguments):
        return [blendindex.DistributedBlendSampler(self.sizes, chunk=16, **self.blend,
                                                   **arguments),
                blendindex.IndexSampler(self.prefix, chunk=16, **arguments)]

    def test_the_order_of_the_index_file_with_and_without_workers(self):
        for workers in (0, 2):
            for seed in (None, 4):
                expected = ordered_indices(self.records, self.sizes, seed)
                for sampler in self.samplers(seed=seed):
                    with self.subTest(workers=workers, seed=seed, kind=type(sampler).__name__):
                        if workers:
                            skip_forked_workers_under_tsan(self)
                        loader = DataLoader(self.data, batch_size=10, sampler=sampler,
                                            num_workers=workers)
                        self.assertEqual(len(loader), 11)
                        self.assertEqual(loaded(loader), expected)

    def test_set_epoch_reaches_persistent_workers(self):
        # The loader keeps its workers between epochs; the sampler runs in the main process, so
        # set_epoch on it is enough for the next epoch's order.
        skip_forked_workers_under_tsan(self)
        sampler = blendindex.DistributedBlendSampler(self.sizes, seed=4, **self.blend)
        loader = DataLoader(self.data, batch_size=10, sampler=sampler, num_workers=2,
                            persistent_workers=True)
        orders = []
        for epoch in (0, 1, 0):
            sampler.set_epoch(epoch)
            orders.append(loaded(loader))
            seed = blendindex.epoch_seed(4, epoch)
            self.assertEqual(orders[-1], ordered_indices(self.records, self.sizes, seed))
        self.assertNotEqual(orders[0], orders[1])
        self.assertEqual(orders[0], orders[2])

    def test_resumes_from_the_count_of_the_training_loop(self):
        skip_forked_workers_under_tsan(self)
        batch = 8
        for sampler in self.samplers(seed=4, num_replicas=2, rank=1):
            with self.subTest(kind=type(sampler).__name__):
                sampler.set_epoch(3)
                whole = list(sampler)
                loader = DataLoader(self.data, batch_size=batch, sampler=sampler, num_workers=2)
                batches = iter(loader)
                for _ in range(3):
                    next(batches)
                # The workers have been handed more than the loop has taken.
                self.assertGreater(sampler.state_dict()["consumed"], 3 * batch)
                state = pickle.loads(pickle.dumps(sampler.state_dict(consumed=3 * batch)))
                del batches
                resumed = pickle.loads(pickle.dumps(sampler))
                resumed.load_state_dict(state)
                self.assertEqual(
                    loaded(DataLoader(self.data, batch_size=batch, sampler=resumed,
                                      num_workers=2)),
                    whole[3 * batch:])

    def test_a_blend_sampler_of_the_default_mode_is_a_torch_sampler(self):
        sampler = blendindex.BlendSampler(self.sizes, **self.blend)
        loader = DataLoader(self.data, batch_size=10, sampler=sampler)
        self.assertEqual(len(sampler), len(self.records))
        self.assertEqual(loaded(loader), ordered_indices(self.records, self.sizes))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run_job(cases):
    """Runs the ranks' script as WORLD processes and returns each rank's results; fails the test
    when a rank fails or the job outlives JOB_TIMEOUT, and leaves no process behind."""
    environment = dict(os.environ, GLOO_SOCKET_IFNAME="lo", OMP_NUM_THREADS="1")
    port = free_port()
    ranks = [subprocess.Popen(
        [sys.executable, str(RANKS_SCRIPT), str(port), str(rank), str(WORLD), json.dumps(cases)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment, text=True)
        for rank in range(WORLD)]
    deadline = time.monotonic() + JOB_TIMEOUT
    outputs = []
    try:
        for process in ranks:
            try:
                outputs.append(process.communicate(
                    timeout=max(0.0, deadline - time.monotonic())))
            except subprocess.TimeoutExpired:
                raise AssertionError(
                    f"the job did not finish in {JOB_TIMEOUT} s: a rank waits for a collective "
                    "that another never joins") from None
    finally:
        for process in ranks:
            if process.poll() is None:
                process.kill()
            process.communicate()
    for rank, (process, (out, err)) in enumerate(zip(ranks, outputs)):
        if process.returncode != 0:
            raise AssertionError(f"rank {rank} ended with status {process.returncode}:\n{err}")
    return [json.loads(out) for out, _ in outputs]


@NEEDS_TORCH
class DistributedJobTest(unittest.TestCase):
    def setUp(self):
        # torch.distributed throws C++ exceptions on threads of its own while the ranks meet,
        # which a sanitizer runtime preloaded into this uninstrumented interpreter cannot
        # intercept: the ranks would abort in torch, whatever the sampler does.
        preloaded = os.environ.get("LD_PRELOAD", "")
        if "libasan" in preloaded or "libtsan" in preloaded:
            self.skipTest("torch.distributed aborts under a preloaded sanitizer runtime")

    def test_every_rank_finishes_uneven_totals_with_one_batch_count(self):
        # Totals not divisible by 4 (the sizes of a job that hung on contiguous shards of
        # unequal length, and one below a batch per rank) and one that is, each with the
        # sampler's drop_last both ways, and once with the loader's drop_last too.
        shapes = [([1000, 300, 45], 16, False), ([200, 54], 32, True), ([60, 40], 8, False),
                  ([2, 1], 4, False)]
        cases = [{"sizes": sizes, "batch": batch, "drop_last": drop_last,
                  "loader_drop_last": loader_drop_last}
                 for sizes, batch, loader_drop_last in shapes for drop_last in (False, True)]
        results = run_job(cases)
        for number, case in enumerate(cases):
            sizes, drop_last = case["sizes"], case["drop_last"]
            got = [rank_results[number] for rank_results in results]
            total = sum(sizes)
            with self.subTest(**case):
                counts = [result["batches"] for result in got]
                self.assertEqual(counts, [counts[0]] * WORLD)  # the same number of steps
                self.assertEqual([result["all_batches"] for result in got],
                                 [WORLD * counts[0]] * WORLD)
                length = total // WORLD if drop_last else -(-total // WORLD)
                self.assertEqual([result["length"] for result in got], [length] * WORLD)
                shard_records = [result["indices"] for result in got]
                if not case["loader_drop_last"]:
                    self.assertEqual([len(r) for r in shard_records], [length] * WORLD)
                # Epoch 1 of seed 3, the order the ranks were given, padded from its start or
                # cut at its end; rank r takes its r-th piece.
                order = blendindex.DistributedBlendSampler(sizes, seed=3)
                order.set_epoch(1)
                order = list(order)
                padded = [order[p % total] for p in range(length * WORLD)]
                self.assertEqual(
                    shard_records,
                    [padded[r * length:r * length + len(shard_records[r])] for r in range(WORLD)])
                # The records that torch's DistributedSampler would hand the job, whatever rank
                # takes each.
                torch_positions = [
                    p for r in range(WORLD)
                    for p in DistributedSampler(range(total), num_replicas=WORLD, rank=r,
                                                shuffle=False, drop_last=drop_last)]
                self.assertEqual(collections.Counter(padded),
                                 collections.Counter(order[p] for p in torch_positions))


if __name__ == "__main__":
    unittest.main()
