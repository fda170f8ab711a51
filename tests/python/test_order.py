"""The order without a file: records(), counts_at() and BlendSampler against the files that
build() writes, the seeded samples against the shared vectors, and the cursor's lifetime."""

import collections
import copy
import ctypes
import gc
import json
import pathlib
import pickle
import shutil
import tempfile
import unittest
from unittest import mock

import numpy as np

import blendindex
from blendindex import _library

MAX = 2**64 - 1
VECTORS = pathlib.Path(__file__).resolve().parent.parent / "permutation_vectors.json"
ORDER_FAILED = "Failed to compute blended data set index order.: "
SHARD_FAILED = "Failed to compute blended data set index shard.: "

# sizes and blend keywords of the orders compared with built files: a tie-heavy pair, a dataset
# of size 0 between others, more datasets than the plain scan handles (the calendar's path), and
# a weighted and an upsampled blend.
ORDERS = [
    ([3, 1], {}),
    ([5, 0, 7], {}),
    ([2, 4, 1, 9, 9, 3, 250, 17], {}),
    ([10, 5, 1], {"weights": [0.7, 0.3, 0.05], "samples": 97}),
    ([4, 2, 3], {"epochs": [2.5, 1, 0]}),
]


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="blendindex-order-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def built(self, sizes, **blend):
        name = "index-" + str(len(list(self.dir.iterdir())))
        return np.asarray(blendindex.build(sizes, self.dir / name, progress=False, **blend))


class RecordsTest(TempDirTest):
    def test_slices_equal_the_built_file(self):
        for sizes, blend in ORDERS:
            index = self.built(sizes, **blend)
            total = len(index)
            slices = [(0, None), (0, total), (1, total), (0, 1), (total // 3, total // 2),
                      (total - 1, total), (total, total), (2, 2)]
            for start, stop in slices:
                with self.subTest(sizes=sizes, blend=blend, start=start, stop=stop):
                    got = blendindex.records(sizes, start, stop, **blend)
                    self.assertEqual(got.dtype, np.dtype(np.uint64))
                    self.assertEqual(got.shape[1], 2)
                    np.testing.assert_array_equal(got, index[start:stop])

    def test_out_is_filled_in_place(self):
        out = np.full((6, 2), 7, dtype=np.uint64)
        got = blendindex.records([3, 1], 1, 4, out=out)
        self.assertTrue(np.shares_memory(got, out))
        self.assertEqual(out.tolist(), [[1, 0], [0, 1], [0, 2], [7, 7], [7, 7], [7, 7]])
        self.assertEqual(got.tolist(), [[1, 0], [0, 1], [0, 2]])
        self.assertEqual(blendindex.records([3, 1], 2, 2, out=np.empty((0, 2), np.uint64)).shape,
                         (0, 2))

    def test_refuses_an_out_that_cannot_take_the_records(self):
        short = np.empty((3, 2), np.uint64)
        shape = "out must have the shape (n, 2) with n >= 4, not "
        dtype = "out must be of dtype uint64 in the machine's byte order, not "
        cases = [
            (short, ValueError, shape + "(3, 2)"),  # room for 3 of 4
            (np.empty((4, 2), np.int64), ValueError, dtype + "int64"),
            (np.empty((4, 2), np.dtype(np.uint64).newbyteorder()), ValueError,
             dtype + np.dtype(np.uint64).newbyteorder().str),
            (np.empty((4, 3), np.uint64), ValueError, shape + "(4, 3)"),
            (np.empty(8, np.uint64), ValueError, shape + "(8,)"),
            (np.empty((2, 4), np.uint64).T, ValueError,  # not C-contiguous
             "out must be C-contiguous and writeable"),
            (_read_only(), ValueError, "out must be C-contiguous and writeable"),
            ([[0, 0]] * 4, TypeError, "out is list, not a numpy array"),
        ]
        for out, error, message in cases:
            with self.subTest(out=getattr(out, "shape", out)):
                with self.assertRaises(error) as caught:
                    blendindex.records([3, 1], out=out)
                self.assertEqual(str(caught.exception), message)

    def test_a_range_that_is_no_slice_raises_the_librarys_message(self):
        cases = [
            (3, 2, "the records 3 to 2 are not a slice of the 4 records"),
            (0, 5, "the records 0 to 5 are not a slice of the 4 records"),
            (5, None, "the records 5 to 4 are not a slice of the 4 records"),
            # The library's own value for the end; named outright it is a stop beyond the total.
            (0, MAX, f"the records 0 to {MAX} are not a slice of the 4 records"),
        ]
        for start, stop, text in cases:
            with self.subTest(start=start, stop=stop):
                with self.assertRaises(ValueError) as caught:
                    blendindex.records([3, 1], start, stop)
                self.assertEqual(str(caught.exception), ORDER_FAILED + text)

    def test_refuses_positions_and_seeds_that_are_no_uint64(self):
        cases = [
            ({"start": -1}, ValueError, f"start is -1, outside 0 to {MAX}"),
            ({"stop": 2**64}, ValueError, f"stop is {2**64}, outside 0 to {MAX}"),
            ({"start": True}, TypeError, "start is True, not an integer"),
            ({"start": 1.0}, TypeError, "start is 1.0, not an integer"),
            ({"seed": -1}, ValueError, f"seed is -1, outside 0 to {MAX}"),
            ({"seed": 2**64}, ValueError, f"seed is {2**64}, outside 0 to {MAX}"),
            ({"seed": "1"}, TypeError, "seed is '1', not an integer"),
            ({"weights": [1, 1]}, ValueError, "weights need the number of samples"),
            ({"epochs": [1]}, ValueError, "1 epochs for 2 datasets"),
        ]
        for arguments, error, message in cases:
            with self.subTest(arguments=arguments):
                with self.assertRaises(error) as caught:
                    blendindex.records([3, 1], **arguments)
                self.assertEqual(str(caught.exception), message)

    def test_no_datasets_make_an_empty_order(self):
        self.assertEqual(blendindex.records([]).shape, (0, 2))
        self.assertEqual(blendindex.counts_at([], 0), [])


def _read_only():
    array = np.zeros((4, 2), np.uint64)
    array.flags.writeable = False
    return array


class CountsAtTest(TempDirTest):
    def test_counts_the_first_records_of_the_file(self):
        for sizes, blend in ORDERS:
            index = self.built(sizes, **blend)
            total = len(index)
            for position in sorted({0, 1, 2, total // 2, total - 1, total}):
                with self.subTest(sizes=sizes, blend=blend, position=position):
                    expected = np.bincount(index[:position, 0].astype(np.int64),
                                           minlength=len(sizes)).tolist()
                    self.assertEqual(blendindex.counts_at(sizes, position, **blend), expected)

    def test_huge_sizes_and_a_position_beyond_the_total(self):
        # Far beyond any file: the counts come from a seek (sizes up to 2^52 seek; larger ones
        # would draw every record before the position), and stay exact integers.
        self.assertEqual(blendindex.counts_at([2**52, 2**52], 2**52 + 1), [2**51 + 1, 2**51])
        with self.assertRaises(ValueError) as caught:
            blendindex.counts_at([3, 1], 5)
        self.assertEqual(str(caught.exception), ORDER_FAILED + "position 5 is beyond the 4 records")


class SamplerTest(TempDirTest):
    def test_the_shards_of_n_ranks_are_the_whole_order(self):
        sizes = [2, 4, 1, 9, 9, 3, 250, 17]
        index = self.built(sizes)
        total = len(index)
        for ranks in (1, 2, 3, 7, total - 1, total + 5):
            with self.subTest(ranks=ranks):
                shards = [blendindex.BlendSampler(sizes, rank=rank, ranks=ranks, chunk=4,
                                                  yields="chunks")
                          for rank in range(ranks)]
                self.assertEqual([s.start for s in shards],
                                 [rank * total // ranks for rank in range(ranks)])
                self.assertEqual(sum(s.stop - s.start for s in shards), total)
                pieces = [list(s) for s in shards]
                self.assertEqual([len(p) for p in pieces], [len(s) for s in shards])
                pieces = sum(pieces, [])
                self.assertTrue(all(0 < len(chunk) <= 4 for chunk in pieces))
                np.testing.assert_array_equal(np.concatenate(pieces), index)

    def test_shards_of_a_range_are_exact_beyond_doubles(self):
        # L * rank is beyond 64 bits and L beyond what a double holds: the bounds must still be
        # exact floors.
        sizes = [2**52] * 4000
        start, stop, ranks = 5, 4000 * 2**52 - 3, 7
        bounds = [blendindex.BlendSampler(sizes, start, stop, rank=rank, ranks=ranks)
                  for rank in range(ranks)]
        length = stop - start
        self.assertEqual([(s.start, s.stop) for s in bounds],
                         [(start + r * length // ranks, start + (r + 1) * length // ranks)
                          for r in range(ranks)])
        self.assertEqual(len(bounds[6]), stop - (start + 6 * length // ranks))

    def test_iterates_again_and_resumes_inside_a_shard(self):
        sizes, blend = [10, 5, 1], {"weights": [0.7, 0.3, 0.05], "samples": 97}
        index = self.built(sizes, **blend)
        shard = blendindex.BlendSampler(sizes, rank=1, ranks=3, chunk=5, yields="chunks", **blend)
        whole = np.concatenate(list(shard))
        np.testing.assert_array_equal(whole, index[shard.start:shard.stop])
        np.testing.assert_array_equal(np.concatenate(list(shard)), whole)  # a second epoch
        resumed = blendindex.BlendSampler(sizes, shard.start + 7, shard.stop, yields="chunks",
                                          **blend)
        np.testing.assert_array_equal(np.concatenate(list(resumed)), whole[7:])

    def test_the_default_mode_is_indices_and_copies_iterate_alike(self):
        sizes, blend = [10, 5, 1], {"weights": [0.7, 0.3, 0.05], "samples": 37}
        index = self.built(sizes, **blend)
        offsets = np.concatenate([[0], np.cumsum(sizes)[:-1]])
        samples = blendindex.sample_indexes(index, sizes)
        default = blendindex.BlendSampler(sizes, **blend)
        self.assertEqual((default.yields, default.chunk), ("indices", 65_536))
        self.assertEqual(list(default), (offsets[index[:, 0]] + samples).tolist())
        for yields in ("chunks", "pairs", "indices"):
            sampler = blendindex.BlendSampler(sizes, 3, 30, chunk=4, yields=yields, seed=2,
                                              weights=iter(blend["weights"]), samples=37)
            whole = list(sampler)
            for copied in (pickle.loads(pickle.dumps(sampler)), copy.deepcopy(sampler)):
                with self.subTest(yields=yields, kind=type(copied).__name__):
                    got = list(copied)
                    self.assertEqual(len(got), len(copied))
                    if yields == "chunks":
                        np.testing.assert_array_equal(np.concatenate(got), np.concatenate(whole))
                    else:
                        self.assertEqual(got, whole)

    def test_pairs_and_indices_name_the_samples(self):
        for sizes, blend in ORDERS:
            index = self.built(sizes, **blend)
            samples = blendindex.sample_indexes(index, sizes)
            offsets = np.concatenate([[0], np.cumsum(sizes)[:-1]])
            with self.subTest(sizes=sizes, blend=blend):
                pairs = list(blendindex.BlendSampler(sizes, yields="pairs", chunk=3, **blend))
                self.assertEqual(pairs, list(zip(index[:, 0].tolist(), samples.tolist())))
                self.assertTrue(all(type(d) is int and type(s) is int for d, s in pairs))
                indices = blendindex.BlendSampler(sizes, yields="indices", chunk=3, **blend)
                self.assertEqual(list(indices), (offsets[index[:, 0]] + samples).tolist())
                self.assertEqual(len(indices), len(index))

    def test_a_seeded_sampler_gives_the_seeded_records(self):
        sizes, blend = [4, 2, 3], {"epochs": [2.5, 1, 0]}
        seeded = blendindex.records(sizes, seed=9, **blend)
        pairs = list(blendindex.BlendSampler(sizes, yields="pairs", seed=9, **blend))
        self.assertEqual([list(pair) for pair in pairs], seeded.tolist())

    def test_refuses_what_makes_no_sampler(self):
        cases = [
            ({"rank": 0}, "rank and ranks go together"),
            ({"ranks": 2}, "rank and ranks go together"),
            ({"rank": 2, "ranks": 2}, SHARD_FAILED + "rank 2 is not below the 2 ranks"),
            ({"rank": 0, "ranks": 0}, SHARD_FAILED + "ranks is 0"),
            ({"chunk": 0}, "chunk is 0; it must be at least 1"),
            ({"yields": "batches"}, "yields is 'batches', not one of chunks, pairs, indices"),
            ({"start": 5}, ORDER_FAILED + "the records 5 to 4 are not a slice of the 4 records"),
        ]
        for arguments, text in cases:
            with self.subTest(arguments=arguments):
                with self.assertRaises(ValueError) as caught:
                    blendindex.BlendSampler([3, 1], **arguments)
                self.assertEqual(str(caught.exception), text)
        with self.assertRaises(ValueError) as caught:
            # The records fit in 64 bits, the samples of the datasets do not.
            blendindex.BlendSampler([MAX, 1], yields="indices", weights=[1, 1], samples=4)
        self.assertEqual(str(caught.exception), f"the sizes add up to more than {MAX}, so the "
                         "samples have no uint64 index in one concatenation")


class CursorLifetimeTest(unittest.TestCase):
    def test_every_cursor_is_closed_when_iteration_ends_or_is_dropped(self):
        library = _library.library()
        real_open, real_close = library.blendindex_cursor_open, library.blendindex_cursor_close
        opened, closed = [], []

        def counting_open(*arguments):
            status = real_open(*arguments)
            opened.append(arguments[5]._obj.value)  # byref(handle): the cursor it received
            return status

        def counting_close(handle):
            closed.append(handle)
            real_close(handle)

        with mock.patch.object(library, "blendindex_cursor_open", counting_open), \
                mock.patch.object(library, "blendindex_cursor_close", counting_close):
            sampler = blendindex.BlendSampler([300, 200], chunk=7, yields="pairs")
            self.assertEqual(len(list(sampler)), 500)  # to the end
            for _ in blendindex.BlendSampler([300, 200], chunk=7, yields="chunks"):
                break  # left at once: the loop drops its iterator
            started = iter(blendindex.BlendSampler([300, 200], chunk=7, yields="indices"))
            next(started)
            del started
            gc.collect()
            blendindex.records([300, 200], 10, 20)
            with self.assertRaises(ValueError):
                blendindex.records([3, 1], 0, MAX)  # opened, then refused
        self.assertEqual(len(opened), 8)  # with one for each sampler's check of its range
        self.assertEqual(collections.Counter(closed), collections.Counter(opened))


class SeededSamplesTest(unittest.TestCase):
    def test_the_shared_vectors(self):
        # Integers of the file up to 2^64 - 1 are read exactly by Python's json.
        vectors = json.loads(VECTORS.read_text())
        self.assertTrue(vectors)
        for vector in vectors:
            seed, dataset, pass_, n, first = (vector[key] for key in
                                              ("seed", "dataset", "pass", "n", "first"))
            with self.subTest(seed=seed, dataset=dataset, pass_=pass_, n=n):
                sizes = [1] * dataset + [n]
                draws = [[dataset, pass_ * n + x] for x in range(len(first))]
                records = np.array(draws, dtype=np.uint64)
                got = blendindex.sample_indexes(records, sizes, seed=seed)
                self.assertEqual(got.tolist(), first)
                self.assertEqual(records.tolist(), draws)  # the caller's records are left alone

    def test_every_pass_is_a_permutation_and_records_match(self):
        for sizes, blend in [([1, 2, 3, 64, 65], {"epochs": [3, 2.5, 4, 2, 1.5]}),
                             ([7, 1, 16], {"weights": [1, 1, 1], "samples": 100})]:
            plain = blendindex.records(sizes, **blend)
            seeded = blendindex.records(sizes, seed=MAX, **blend)
            with self.subTest(sizes=sizes, blend=blend):
                np.testing.assert_array_equal(seeded[:, 0], plain[:, 0])
                np.testing.assert_array_equal(
                    seeded[:, 1], blendindex.sample_indexes(plain, sizes, seed=MAX))
                for d, size in enumerate(sizes):
                    draws = seeded[seeded[:, 0] == d, 1].tolist()
                    for start in range(0, len(draws) - len(draws) % size, size):
                        self.assertEqual(sorted(draws[start:start + size]), list(range(size)))
                    # The pass left unfinished is a part of one permutation: no sample twice.
                    rest = draws[len(draws) - len(draws) % size:]
                    self.assertEqual(len(set(rest)), len(rest))
                if max(sizes) > 10:
                    self.assertNotEqual(seeded[:, 1].tolist(),
                                        blendindex.records(sizes, seed=1, **blend)[:, 1].tolist())

    def test_a_blend_describes_its_seeded_samples(self):
        blend = blendindex.plan_blend([4, 2], epochs=[2, 1])
        plain = blendindex.records([4, 2], epochs=[2, 1])
        np.testing.assert_array_equal(blend.sample_indexes(plain, seed=3),
                                      blendindex.records([4, 2], epochs=[2, 1], seed=3)[:, 1])


class OptionsLayoutTest(TempDirTest):
    def test_the_structs_are_as_long_as_the_librarys(self):
        # The library's init writes its own struct's size, which must be ours: a field missing
        # here would be read from past the end of what ctypes allocated.
        library = _library.library()
        for struct, init in [(_library.BuildOptions, library.blendindex_build_options_init),
                             (_library.OrderOptions, library.blendindex_order_options_init)]:
            with self.subTest(struct=struct.__name__):
                buffer = ctypes.create_string_buffer(4 * ctypes.sizeof(struct))
                init(ctypes.cast(buffer, ctypes.POINTER(struct)))
                self.assertEqual(ctypes.c_size_t.from_buffer(buffer).value,
                                 ctypes.sizeof(struct))

    def test_the_writer_thread_writes_the_same_files(self):
        sizes = [1000, 10, 333, 7]
        one = blendindex.build(sizes, self.dir / "one", progress=False, writer_thread=False)
        two = blendindex.build(sizes, self.dir / "two", progress=False)
        np.testing.assert_array_equal(one, two)
        self.assertEqual((self.dir / "one.bin").read_bytes(), (self.dir / "two.bin").read_bytes())


if __name__ == "__main__":
    unittest.main()
