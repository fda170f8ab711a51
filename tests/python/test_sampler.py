"""DistributedBlendSampler and IndexSampler without torch: the shards against the padding and
dropping rule of torch's DistributedSampler, the epochs against the shared vectors, the state
that resumes each rank at its next record, pickling, and the file-backed sampler against the
computed one."""

import copy
import json
import multiprocessing
import os
import pathlib
import pickle
import shutil
import subprocess
import sys
import tempfile
import types
import unittest
from unittest import mock

import numpy as np

import blendindex

MAX = 2**64 - 1
EPOCH_VECTORS = pathlib.Path(__file__).resolve().parent.parent / "epoch_seed_vectors.json"

# A plain order, one with a dataset of size 0, a weighted and an upsampled blend.
ORDERS = [
    ([7, 3, 5], {}),
    ([5, 0, 7], {}),
    ([10, 5, 1], {"weights": [0.7, 0.3, 0.05], "samples": 37}),
    ([4, 2, 3], {"epochs": [2.5, 1, 0]}),
]


def expected_order(sizes, seed=None, **blend):
    """The ConcatDataset index of every record of the order, from records() alone."""
    records = blendindex.records(sizes, seed=seed, **blend)
    samples = records[:, 1] if seed is not None else blendindex.sample_indexes(records, sizes)
    offsets = np.concatenate([[0], np.cumsum(sizes, dtype=np.uint64)[:-1]]).astype(np.uint64)
    return (offsets[records[:, 0]] + samples).tolist()


def shards(sizes, replicas, **arguments):
    return [blendindex.DistributedBlendSampler(sizes, num_replicas=replicas, rank=rank,
                                               **arguments)
            for rank in range(replicas)]


class ShardRuleTest(unittest.TestCase):
    def test_every_rank_gets_its_piece_of_the_padded_or_cut_order(self):
        # A total divisible by the replicas and one that is not, fewer records than replicas
        # (the padding wraps around the order more than once), one replica, no records at all,
        # and an upsampled blend.
        cases = [([7, 3, 5], {}, 3), ([7, 3, 5], {}, 4), ([7, 3, 5], {}, 7), ([2, 1], {}, 8),
                 ([7, 3, 5], {}, 1), ([0, 0], {}, 4), ([4, 2, 3], {"epochs": [2.5, 1, 0]}, 5)]
        for sizes, blend, replicas in cases:
            order = expected_order(sizes, seed=11, **blend)
            total = len(order)
            for drop_last in (False, True):
                with self.subTest(sizes=sizes, replicas=replicas, drop_last=drop_last):
                    samplers = shards(sizes, replicas, drop_last=drop_last, seed=11, chunk=2,
                                      **blend)
                    length = total // replicas if drop_last else -(-total // replicas)
                    self.assertEqual([len(s) for s in samplers], [length] * replicas)
                    got = [list(s) for s in samplers]
                    self.assertEqual([len(g) for g in got], [length] * replicas)
                    padded = [order[p % total] for p in range(length * replicas)]
                    self.assertEqual(sum(got, []), padded)
                    self.assertTrue(all(type(i) is int for g in got for i in g))

    def test_contiguous_shards_keep_each_datasets_share(self):
        # Two datasets of one size alternate; shards taken every other record would give each
        # rank one dataset only.
        for sizes, replicas in [([100, 100], 2), ([1000, 300, 45], 4)]:
            offsets = np.concatenate([[0], np.cumsum(sizes)])
            for sampler in shards(sizes, replicas):
                taken = np.histogram(list(sampler), bins=offsets)[0]
                share = np.array(sizes) * len(sampler) / sum(sizes)
                with self.subTest(sizes=sizes, rank=sampler.rank):
                    self.assertLessEqual(np.abs(taken - share).max(), 2)

    def test_refuses_what_makes_no_sampler(self):
        cases = [
            ({"num_replicas": 0}, ValueError, "num_replicas is 0; it must be at least 1"),
            ({"num_replicas": 2, "rank": 2}, ValueError,
             "rank 2 of 2 replicas; it must be below num_replicas"),
            ({"rank": 1}, ValueError, "rank 1 of 1 replicas; it must be below num_replicas"),
            ({"num_replicas": -1}, ValueError, None),
            ({"drop_last": 1}, TypeError, "drop_last is 1, not a bool"),
            ({"seed": 2**64}, ValueError, None),
            ({"seed": 1.5}, TypeError, None),
            ({"chunk": 0}, ValueError, "chunk is 0; it must be at least 1"),
            ({"weights": [1, 1]}, ValueError, None),
        ]
        for arguments, error, text in cases:
            with self.subTest(arguments=arguments):
                with self.assertRaises(error) as caught:
                    blendindex.DistributedBlendSampler([3, 1], **arguments)
                if text is not None:
                    self.assertEqual(str(caught.exception), text)
        with self.assertRaises(ValueError):
            blendindex.DistributedBlendSampler([MAX, 1])  # no uint64 index for the last


class WorldTest(unittest.TestCase):
    def test_takes_the_world_of_an_initialised_default_group(self):
        def distributed(initialised):
            return types.SimpleNamespace(
                is_available=lambda: True, is_initialized=lambda: initialised,
                get_world_size=lambda: 4, get_rank=lambda: 3)

        cases = [(True, {}, (4, 3)), (True, {"rank": 1}, (4, 1)),
                 (True, {"num_replicas": 8}, (8, 3)), (False, {}, (1, 0))]
        for initialised, arguments, world in cases:
            with self.subTest(initialised=initialised, arguments=arguments):
                with mock.patch.dict(sys.modules, {"torch.distributed": distributed(initialised)}):
                    sampler = blendindex.DistributedBlendSampler([10, 5], **arguments)
                self.assertEqual((sampler.num_replicas, sampler.rank), world)

    def test_never_imports_torch(self):
        script = ("import sys, blendindex\n"
                  "list(blendindex.DistributedBlendSampler([10, 5], seed=1))\n"
                  "assert 'torch' not in sys.modules, 'torch was imported'\n")
        subprocess.run([sys.executable, "-c", script], check=True, timeout=60)


class EpochTest(unittest.TestCase):
    def test_the_shared_vectors(self):
        vectors = json.loads(EPOCH_VECTORS.read_text())
        self.assertTrue(vectors)
        for vector in vectors:
            seed, epoch, expected = vector["seed"], vector["epoch"], vector["epoch_seed"]
            with self.subTest(seed=seed, epoch=epoch):
                self.assertEqual(blendindex.epoch_seed(seed, epoch), expected)
                if epoch == 0:
                    self.assertEqual(expected, seed)

    def test_each_epoch_is_the_order_of_its_seed(self):
        for sizes, blend in ORDERS:
            sampler = blendindex.DistributedBlendSampler(sizes, seed=7, chunk=3, **blend)
            orders = []
            for epoch in (0, 1, 2, MAX, 1):
                sampler.set_epoch(epoch)
                seed = blendindex.epoch_seed(7, epoch)
                with self.subTest(sizes=sizes, blend=blend, epoch=epoch):
                    orders.append(list(sampler))
                    self.assertEqual(orders[-1], expected_order(sizes, seed=seed, **blend))
            self.assertEqual(orders[0], expected_order(sizes, seed=7, **blend))
            self.assertEqual(orders[1], orders[4])  # an epoch again gives its order again
            if sizes[0] >= 7:
                self.assertEqual(len({tuple(o) for o in orders}), 4)

    def test_without_a_seed_every_epoch_is_the_same_order(self):
        sampler = blendindex.DistributedBlendSampler([7, 3, 5])
        sampler.set_epoch(5)
        self.assertEqual(list(sampler), expected_order([7, 3, 5]))
        with self.assertRaises(ValueError):
            sampler.set_epoch(-1)


def take(sampler, count):
    iterator = iter(sampler)
    return [next(iterator) for _ in range(count)], iterator


class StateTest(unittest.TestCase):
    def test_resumes_every_rank_at_its_next_record(self):
        # Before the first record, inside the first chunk, across a chunk's end and the
        # padding's start, and at the end of the shard.
        sizes, blend = [10, 5, 1], {"weights": [0.7, 0.3, 0.05], "samples": 37}
        for drop_last in (False, True):
            samplers = shards(sizes, 4, drop_last=drop_last, seed=3, chunk=4, **blend)
            for sampler in samplers:
                sampler.set_epoch(2)
                whole = list(sampler)
                for count in sorted({0, 1, 4, 5, len(sampler) - 1, len(sampler)}):
                    taken, _ = take(sampler, count)
                    state = sampler.state_dict()
                    with self.subTest(drop_last=drop_last, rank=sampler.rank, count=count):
                        self.assertEqual(taken, whole[:count])
                        self.assertEqual((state["epoch"], state["consumed"]), (2, count))
                        self.assertTrue(all(type(v) in (int, str) for v in state.values()))
                        fresh = blendindex.DistributedBlendSampler(
                            sizes, num_replicas=4, rank=sampler.rank, drop_last=drop_last,
                            seed=3, chunk=4, **blend)
                        fresh.load_state_dict(pickle.loads(pickle.dumps(state)))
                        self.assertEqual(fresh.state_dict(), state)
                        copied = pickle.loads(pickle.dumps(fresh))
                        self.assertEqual(list(fresh), whole[count:])
                        self.assertEqual(list(copied), whole[count:])
                        self.assertEqual(list(fresh), whole)  # the next iteration is whole

    def test_a_state_of_one_rank_resumes_the_others(self):
        ranks = shards([50, 20], 3, seed=1)
        take(ranks[0], 9)
        state = ranks[0].state_dict()
        for sampler in ranks[1:]:
            whole = list(sampler)
            sampler.load_state_dict(state)
            self.assertEqual(list(sampler), whole[9:])

    def test_set_epoch_keeps_a_resume_of_its_own_epoch_only(self):
        sampler = blendindex.DistributedBlendSampler([50, 20], seed=1)
        sampler.set_epoch(4)
        whole = list(sampler)
        take(sampler, 10)
        state = sampler.state_dict()
        sampler.load_state_dict(state)
        sampler.set_epoch(4)
        self.assertEqual(list(sampler), whole[10:])
        sampler.load_state_dict(state)
        sampler.set_epoch(5)
        self.assertEqual(sampler.state_dict()["consumed"], 0)
        self.assertEqual(len(list(sampler)), 70)

    def test_the_loop_can_say_how_many_it_consumed(self):
        sampler = blendindex.DistributedBlendSampler([50, 20], num_replicas=2, rank=1)
        take(sampler, 30)  # drawn ahead, as a DataLoader's prefetching does
        self.assertEqual(sampler.state_dict(consumed=12)["consumed"], 12)
        with self.assertRaises(ValueError):
            sampler.state_dict(consumed=36)

    def test_refuses_the_state_of_another_order(self):
        sampler = blendindex.DistributedBlendSampler([10, 5], num_replicas=2, rank=0, seed=1)
        state = sampler.state_dict()
        others = [
            ("sizes", {"sizes": [10, 6]}),
            ("blend", {"epochs": [1, 2]}),
            ("seed", {"seed": 2}),
            ("seed", {"seed": None}),
            ("shards", {"num_replicas": 3}),
            ("shards", {"drop_last": True}),
        ]
        for key, change in others:
            arguments = {"sizes": [10, 5], "num_replicas": 2, "rank": 0, "seed": 1, **change}
            other = blendindex.DistributedBlendSampler(arguments.pop("sizes"), **arguments)
            with self.subTest(change=change):
                with self.assertRaises(ValueError) as caught:
                    other.load_state_dict(state)
                self.assertTrue(str(caught.exception).startswith(
                    f"the state is of another order: its {key} is "), caught.exception)
        bad = [
            ({**state, "version": 2}, "the state is of version 2; this sampler reads version 1"),
            ({k: v for k, v in state.items() if k != "epoch"}, None),
            ({**state, "consumed": 9}, "the state has consumed 9 records, beyond the 8 of a "
                                       "shard"),
            ({**state, "epoch": -1}, None),
        ]
        for broken, text in bad:
            with self.subTest(broken=broken):
                with self.assertRaises(ValueError) as caught:
                    sampler.load_state_dict(broken)
                if text is not None:
                    self.assertEqual(str(caught.exception), text)
        self.assertEqual(sampler.state_dict(), state)  # a refused state changes nothing


def iterate_in_child(sampler):
    return list(sampler)


class PicklingTest(unittest.TestCase):
    def test_copies_iterate_as_the_sampler_does(self):
        sampler = blendindex.DistributedBlendSampler([10, 5, 1], epochs=[1, 2, 3], seed=5,
                                                     num_replicas=3, rank=2)
        sampler.set_epoch(3)
        whole = list(sampler)  # the library's state exists now
        take(sampler, 4)
        for copied in (copy.deepcopy(sampler), copy.copy(sampler),
                       pickle.loads(pickle.dumps(sampler))):
            with self.subTest(kind=type(copied).__name__):
                self.assertEqual(copied.epoch, 3)
                self.assertEqual(list(copied), whole)

    def test_a_spawned_process_rebuilds_the_order(self):
        directory = tempfile.mkdtemp(prefix="blendindex-sampler-")
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        prefix = os.path.join(directory, "index")
        blendindex.build([10, 5, 1], prefix, epochs=[1, 2, 3], progress=False)
        samplers = [blendindex.DistributedBlendSampler([10, 5, 1], epochs=[1, 2, 3], seed=5),
                    blendindex.IndexSampler(prefix, seed=5)]
        for sampler in samplers:
            sampler.set_epoch(1)
            list(sampler)
        with multiprocessing.get_context("spawn").Pool(1) as pool:
            got = pool.map(iterate_in_child, samplers, chunksize=1)
        self.assertEqual(got, [list(samplers[0])] * 2)


    def test_a_copy_refuses_an_index_rebuilt_as_another_order(self):
        directory = pathlib.Path(tempfile.mkdtemp(prefix="blendindex-sampler-"))
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        prefix = directory / "index"
        blendindex.build([10, 5, 1], prefix, epochs=[1, 2, 3], progress=False)
        copied = pickle.dumps(blendindex.IndexSampler(prefix))
        # The same sizes and the same 23 records, of another blend.
        blendindex.build([10, 5, 1], prefix, epochs=[2, 0, 3], progress=False)
        with self.assertRaises(blendindex.BlendIndexError) as caught:
            list(pickle.loads(copied))
        self.assertIn("is another order now", str(caught.exception))


class IndexSamplerTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="blendindex-sampler-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_gives_the_records_of_the_computed_sampler(self):
        for number, (sizes, blend) in enumerate(ORDERS):
            prefix = self.dir / f"index-{number}"
            blendindex.build(sizes, prefix, progress=False, **blend)
            for seed in (None, 5):
                for drop_last in (False, True):
                    arguments = {"num_replicas": 3, "drop_last": drop_last, "seed": seed,
                                 "chunk": 4}
                    with self.subTest(sizes=sizes, blend=blend, seed=seed, drop_last=drop_last):
                        for rank in range(3):
                            computed = blendindex.DistributedBlendSampler(
                                sizes, rank=rank, **arguments, **blend)
                            read = blendindex.IndexSampler(prefix, rank=rank, **arguments)
                            self.assertEqual(len(read), len(computed))
                            for epoch in (0, 2):
                                computed.set_epoch(epoch)
                                read.set_epoch(epoch)
                                self.assertEqual(list(read), list(computed))
                            # One's state resumes the other: they are one order.
                            take(computed, 1)
                            read.load_state_dict(computed.state_dict())

    def test_refuses_sizes_or_a_blend_that_the_index_is_not_of(self):
        prefix = self.dir / "index"
        blendindex.build([4, 2], prefix, epochs=[2, 1], progress=False)
        self.assertEqual(len(blendindex.IndexSampler(prefix, sizes=[4, 2], epochs=[2, 1])), 10)
        with self.assertRaises(blendindex.BlendIndexError):
            blendindex.IndexSampler(prefix, sizes=[4, 3])
        with self.assertRaises(ValueError):
            blendindex.IndexSampler(prefix, epochs=[1, 1])
        with self.assertRaises(blendindex.BlendIndexError):
            blendindex.IndexSampler(self.dir / "missing")


if __name__ == "__main__":
    unittest.main()
