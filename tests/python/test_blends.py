"""Weighted and upsampled blends: the counts, bad arguments, PREFIX.blend.json and the records.

The counts are what the `blendindex` tool (BLENDINDEX_TOOL) gives for the same arguments too:
both read the shared table tests/blend_counts_cases.json, and the files of the same blend built
by either are compared byte for byte.
"""

import json
import math
import os
import pathlib
import random
import shutil
import subprocess
import tempfile
import unittest

import numpy as np

import blendindex

MAX = 2**64 - 1


def literal_weighted_counts(weights, samples):
    """The counting rule step by step, one sample at a time: the reference for the batched
    rounds of the package."""
    total = 0.0
    for weight in weights:
        total += weight
    quotas = [(weight / total) * float(samples) for weight in weights]
    counts = [min(MAX if q >= 2.0**64 else math.floor(q), samples) for q in quotas]
    fractions = [q - math.floor(q) for q in quotas]
    handed_out = sorted((i for i, w in enumerate(weights) if w > 0),
                        key=lambda i: (-fractions[i], i))
    taken_back = sorted(range(len(weights)), key=lambda i: (fractions[i], -i))
    while sum(counts) < samples:
        for i in handed_out:
            if sum(counts) < samples:
                counts[i] += 1
    while sum(counts) > samples:
        for i in taken_back:
            if sum(counts) > samples and counts[i] > 0:
                counts[i] -= 1
    return counts


# The library's step for the counts of a blend, which its refusals start with.
COUNTS_FAILED = "Failed to compute blended data set index counts.: "


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="blendindex-blends-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)


class CountsTest(unittest.TestCase):
    def test_weights(self):
        cases = [
            # sizes, weights, samples, counts
            ([1000, 500], [0.7, 0.3], 2000, [1400, 600]),
            ([1000, 500], [0.5, 0.5], 100, [50, 50]),  # downsampled
            ([10, 10, 10], [1, 1, 1], 10, [4, 3, 3]),  # equal fractions: the lower index first
            ([3, 3, 3], [1, 2, 1], 2, [1, 1, 0]),  # 0.5, 0.0, 0.5 left over
            ([3, 3, 3], [2, 1, 1], 5, [3, 1, 1]),  # the largest fraction first
            ([10, 10, 10], [0, 1, 1], 5, [0, 3, 2]),  # weight 0 gets none of the rest
            ([10, 20, 30], [0.5, 0, 0.5], 7, [4, 0, 3]),
            ([0, 4], [0, 1], 6, [0, 6]),  # size 0 is fine with weight 0; upsampled
            ([10, 10], [1, 1e-20], 10, [10, 0]),  # a positive weight too small for a record
            ([1], [1.0], MAX, [MAX]),  # the quota rounds up to 2^64 and saturates
            # Rounding leaves 30 samples for 3 datasets: ten rounds of hand-outs.
            ([1, 1, 1], [0.2, 5, 6e15], 10**18, [43, 843, 999999999999999114]),
            # Rounding hands out 258 records too many, taken back from the smaller fraction.
            ([1, 1], [0.7000000000000001, 10], 2305843009213693950,
             [150849542658839679, 2154993466554854271]),
        ]
        for sizes, weights, samples, counts in cases:
            with self.subTest(weights=weights, samples=samples):
                blend = blendindex.plan_blend(sizes, weights=weights, samples=samples)
                self.assertEqual(list(blend.counts), counts)
                self.assertEqual(literal_weighted_counts(weights, samples), counts)

    def test_weights_agree_with_the_rule_taken_one_sample_at_a_time(self):
        generator = random.Random(20261220)
        for _ in range(3000):
            count = generator.randint(1, 6)
            weights = [generator.choice([0, generator.random(), generator.randint(1, 9) * 0.1,
                                         10.0 ** generator.randint(-20, 20)])
                       for _ in range(count)]
            if weights.count(0) == count:
                weights[0] = 1
            samples = generator.choice([generator.randint(1, 100), 2 ** generator.randint(53, 64)
                                        - generator.randint(1, 9)])
            with self.subTest(weights=weights, samples=samples):
                blend = blendindex.plan_blend([1] * count, weights=weights, samples=samples)
                self.assertEqual(list(blend.counts), literal_weighted_counts(weights, samples))

    def test_epochs(self):
        cases = [
            # sizes, epochs, counts
            ([1000, 500], [2.5, 0.5], [2500, 250]),
            ([1, 3, 5], [0.5, 0.5, 0.5], [1, 2, 3]),  # halves up
            ([3, 10], [0.1, 0.14], [0, 1]),
            ([10], [0.15], [2]),  # 10 * 0.15 is 1.5 in double, though 0.15 is a little less
            ([0, 4, 7], [3.0, 0.0, 1.0], [0, 0, 7]),
            ([2**63], [1.9999999999999998], [2**64 - 2048]),
        ]
        for sizes, epochs, counts in cases:
            with self.subTest(sizes=sizes, epochs=epochs):
                self.assertEqual(list(blendindex.plan_blend(sizes, epochs=epochs).counts), counts)

    def test_plain_is_no_blend(self):
        self.assertIsNone(blendindex.plan_blend([3, 1]))

    def test_describes_a_blend_in_compact_json(self):
        cases = [
            (dict(weights=[0.7, 0.3], samples=2000),
             b'{"sizes":[1000,500],"weights":[0.7,0.3],"samples":2000,"counts":[1400,600]}'),
            (dict(epochs=[2.5, 0.5]),
             b'{"sizes":[1000,500],"epochs":[2.5,0.5],"counts":[2500,250]}'),
        ]
        for arguments, expected in cases:
            self.assertEqual(blendindex.plan_blend([1000, 500], **arguments).to_json(), expected)


class SharedCasesTest(unittest.TestCase):
    """The table that the tool's tests read as well."""

    @classmethod
    def setUpClass(cls):
        path = pathlib.Path(__file__).resolve().parent.parent / "blend_counts_cases.json"
        cls.cases = json.loads(path.read_text())

    def test_counts(self):
        for case in self.cases["weighted"]:
            with self.subTest(case):
                blend = blendindex.plan_blend(case["sizes"], samples=case["samples"],
                                              weights=[float(w) for w in case["weights"]])
                self.assertEqual(list(blend.counts), case["counts"])
        for case in self.cases["upsampled"]:
            with self.subTest(case):
                blend = blendindex.plan_blend(case["sizes"],
                                              epochs=[float(e) for e in case["epochs"]])
                self.assertEqual(list(blend.counts), case["counts"])

    def test_errors(self):
        for case in self.cases["weighted_errors"]:
            with self.subTest(case), self.assertRaises(ValueError):
                blendindex.plan_blend(case["sizes"], samples=case["samples"],
                                      weights=[float(w) for w in case["weights"]])
        for case in self.cases["upsampled_errors"]:
            with self.subTest(case), self.assertRaises(ValueError):
                blendindex.plan_blend(case["sizes"], epochs=[float(e) for e in case["epochs"]])


class SameFilesAsTheToolTest(TempDirTest):
    def test_python_and_the_tool_write_the_same_bytes(self):
        cases = [
            ([10, 5], dict(weights=[0.7, 0.3], samples=20)),
            ([3, 0, 3, 3], dict(weights=[1, 0, 1, 1], samples=10)),
            ([3, 3, 3], dict(weights=[0.1, 0.2, 0.30000000000000004], samples=17)),
            ([5, 5, 5, 5, 5], dict(weights=[1, 0.0001, 1e16, 5e-05, 1.5e20], samples=10)),
            ([2, 2], dict(weights=[-0.0, 1], samples=3)),
            ([10, 5], dict(epochs=[2.5, 0.5])),
            ([7, 1, 0], dict(epochs=[1e-05, 3, 2])),
        ]
        names = ["input.json", "bin", "meta.json", "blend.json"]
        for sizes, arguments in cases:
            with self.subTest(sizes=sizes, **arguments):
                blendindex.build(sizes, self.dir / "python", **arguments)
                options = []
                for key, values in arguments.items():
                    if key != "samples":  # the shortest digits of each double, read back alike
                        values = ",".join(repr(float(value)) for value in values)
                    options += [f"--{key}", str(values)]
                subprocess.run(
                    [os.environ["BLENDINDEX_TOOL"], "build", str(self.dir / "tool"),
                     *map(str, sizes), *options],
                    check=True, capture_output=True)
                for name in names:
                    self.assertEqual((self.dir / f"python.{name}").read_bytes(),
                                     (self.dir / f"tool.{name}").read_bytes(), name)


class BadArgumentsTest(TempDirTest):
    def test_every_bad_argument_is_a_value_error_and_writes_nothing(self):
        nan, inf = math.nan, math.inf
        cases = [
            ("fewer weights", [3, 1], dict(weights=[1], samples=4), "1 weights for 2 datasets"),
            ("more weights", [3, 1], dict(weights=[1, 1, 1], samples=4),
             "3 weights for 2 datasets"),
            ("negative weight", [3, 1], dict(weights=[1, -0.5], samples=4),
             "weight 1 is -0.5; it must be finite and not negative"),
            ("NaN weight", [3, 1], dict(weights=[1, nan], samples=4),
             "weight 1 is nan; it must be finite and not negative"),
            ("infinite weight", [3, 1], dict(weights=[inf, 1], samples=4),
             "weight 0 is inf; it must be finite and not negative"),
            ("text weight", [3, 1], dict(weights=[1, "2"], samples=4),
             "weight 1 is '2', not a number"),
            ("weights not a sequence", [3, 1], dict(weights=5, samples=4),
             "the weights are 5, not a sequence of numbers"),
            ("weights add up to 0", [3, 1], dict(weights=[0, 0.0], samples=4),
             COUNTS_FAILED + "the weights add up to 0"),
            ("weights add up to infinity", [3, 1], dict(weights=[1e308, 1e308], samples=4),
             COUNTS_FAILED + "the weights add up to more than a double holds"),
            ("weight for an empty dataset", [3, 0], dict(weights=[1, 1], samples=4),
             COUNTS_FAILED + "dataset 1 has the weight 1 but no samples to draw from"),
            ("0 samples", [3, 1], dict(weights=[1, 1], samples=0),
             "samples is 0; it must be at least 1"),
            ("negative samples", [3, 1], dict(weights=[1, 1], samples=-4),
             "samples is -4; it must be at least 1"),
            ("fractional samples", [3, 1], dict(weights=[1, 1], samples=2.5),
             "samples is 2.5, not an integer"),
            ("text samples", [3, 1], dict(weights=[1, 1], samples="4"),
             "samples is '4', not an integer"),
            ("samples beyond 64 bits", [3, 1], dict(weights=[1, 1], samples=2**64),
             f"samples is {2**64}; the counts must add up to at most {2**64 - 1}"),
            ("weights without samples", [3, 1], dict(weights=[1, 1]),
             "weights need the number of samples"),
            ("samples without weights", [3, 1], dict(samples=4), "samples needs weights"),
            ("epochs and weights", [3, 1], dict(epochs=[1, 1], weights=[1, 1], samples=4),
             "epochs cannot be combined with weights or samples"),
            ("fewer epochs", [3, 1], dict(epochs=[1]), "1 epochs for 2 datasets"),
            ("negative epoch", [3, 1], dict(epochs=[1, -1]),
             "epoch 1 is -1; it must be finite and not negative"),
            ("NaN epoch", [3, 1], dict(epochs=[nan, 1]),
             "epoch 0 is nan; it must be finite and not negative"),
            ("infinite epoch", [3, 1], dict(epochs=[1, inf]),
             "epoch 1 is inf; it must be finite and not negative"),
            ("text epoch", [3, 1], dict(epochs=["1", 1]), "epoch 0 is '1', not a number"),
            ("2^64 records of one dataset", [2**63], dict(epochs=[2.0]),
             COUNTS_FAILED + f"dataset 0: {2**63} x 2 epochs is more than {2**64 - 1} samples"),
            ("counts beyond 64 bits", [2**63, 2**63], dict(epochs=[1.0, 1.0]),
             COUNTS_FAILED + f"the counts add up to more than {2**64 - 1} samples"),
        ]
        stale = self.dir / "blend.blend.json"
        stale.write_bytes(b"left by an earlier build")
        for what, sizes, arguments, message in cases:
            with self.subTest(what):
                for call in (lambda: blendindex.plan_blend(sizes, **arguments),
                             lambda: blendindex.build(sizes, self.dir / "blend", **arguments)):
                    with self.assertRaises(ValueError) as caught:
                        call()
                    self.assertEqual(str(caught.exception), message)
                self.assertEqual(os.listdir(self.dir), ["blend.blend.json"])
                self.assertEqual(stale.read_bytes(), b"left by an earlier build")


class BlendFileTest(TempDirTest):
    def test_writes_the_description_in_its_fixed_form(self):
        # Small indexes: with the sanitizers and no terminal every draw can cost a redraw.
        cases = [
            ([10, 5], dict(weights=[0.7, 0.3], samples=20),
             b'{"sizes":[10,5],"weights":[0.7,0.3],"samples":20,"counts":[14,6]}'),
            ([10, 5], dict(epochs=[2.5, 0.5]),
             b'{"sizes":[10,5],"epochs":[2.5,0.5],"counts":[25,3]}'),
            # Python's repr of each double: shortest digits, exponents beyond 1e16 and below 1e-4.
            ([5, 5, 5, 5, 5], dict(weights=[1, 0.0001, 1e16, 5e-05, 1.5e20], samples=10),
             b'{"sizes":[5,5,5,5,5],"weights":[1.0,0.0001,1e+16,5e-05,1.5e+20],"samples":10,'
             b'"counts":[0,0,0,0,10]}'),
            ([7, 1], dict(epochs=[1e-05, 3]),
             b'{"sizes":[7,1],"epochs":[1e-05,3.0],"counts":[0,3]}'),
        ]
        for sizes, arguments, expected in cases:
            with self.subTest(expected):
                prefix = self.dir / "blend"
                index = blendindex.build(sizes, prefix, **arguments)
                self.assertEqual((self.dir / "blend.blend.json").read_bytes(), expected)
                self.assertEqual(sorted(os.listdir(self.dir)), [
                    "blend.bin", "blend.blend.json", "blend.input.json", "blend.meta.json"])
                blend = blendindex.read_blend(prefix)
                self.assertEqual(blend, blendindex.plan_blend(sizes, **arguments))
                self.assertEqual(blend.to_json(), expected)
                self.assertEqual(len(index), sum(blend.counts))

    def test_every_build_removes_the_description_of_an_earlier_one(self):
        prefix = self.dir / "blend"
        blendindex.build([3, 1], prefix, epochs=[2, 2])
        blendindex.build([3, 1], prefix)
        self.assertFalse((self.dir / "blend.blend.json").exists())
        self.assertIsNone(blendindex.read_blend(prefix))

        blendindex.build([3, 1], prefix, epochs=[2, 2])
        (self.dir / "blend.bin").unlink()
        (self.dir / "blend.bin").mkdir()  # the next build fails at the index file
        with self.assertRaises(blendindex.BlendIndexError) as caught:
            blendindex.build([3, 1], prefix, weights=[1, 1], samples=4)
        self.assertEqual(str(caught.exception), "Failed to create blended data set index bin "
                         "file.: Is a directory (os error 21)")
        self.assertFalse((self.dir / "blend.meta.json").exists())
        self.assertNotIn(b'"epochs"', (self.dir / "blend.blend.json").read_bytes())

    def test_load_refuses_a_description_that_does_not_fit(self):
        prefix = self.dir / "blend"
        path = self.dir / "blend.blend.json"
        # The library's verdicts, which read_blend() shares; PREFIX.input.json holds [6,2].
        cases = [
            (b'{"sizes":[3,1],"epochs":[2.0,2.0],"counts":[6,3]}',
             f"the count of dataset 1 is 3, {prefix}.input.json has 2"),
            (b'{"sizes":[3,1],"epochs":[2.0,2.0]}', '"counts" is missing'),
            (b'{"sizes":[3,1],"weights":[1.0,1.0],"samples":9,"counts":[6,2]}',
             "the weights give dataset 0 5 records, the counts say 6"),
            (b'{"sizes":[3],"epochs":[2.0,2.0],"counts":[6,2]}', "holds 1 sizes for 2 counts"),
            (b'{"sizes":[3,-1],"epochs":[2.0,2.0],"counts":[6,2]}',
             "\"sizes\": '-1' is not an unsigned integer"),
            (b'{"sizes":[3,1],"epochs":[2.0,"2"],"counts":[6,2]}',
             "\"epochs\": '\"2\"' is not a number"),
            (b"[", "line 1: unexpected end of the text"),
        ]
        for text, message in cases:
            with self.subTest(message):
                blendindex.build([3, 1], prefix, epochs=[2, 2])
                path.write_bytes(text)
                for read in (blendindex.load, blendindex.read_blend):
                    with self.assertRaises(blendindex.BlendIndexError) as caught:
                        read(prefix)
                    self.assertEqual(str(caught.exception), f"{path}: {message}")
                    self.assertEqual(caught.exception.status, 8)  # BLENDINDEX_BAD_INDEX


class RecordsTest(TempDirTest):
    def test_a_blend_is_the_plain_index_of_its_counts(self):
        upsampled = blendindex.build([2, 3], self.dir / "weighted", weights=[1, 1], samples=10)
        plain = blendindex.build([5, 5], self.dir / "plain")
        self.assertEqual(upsampled.tolist(), plain.tolist())
        self.assertEqual((self.dir / "weighted.input.json").read_bytes(), b"[5,5]")
        self.assertEqual(blendindex.sample_indexes(upsampled, [2, 3]).tolist(),
                         [0, 0, 1, 1, 0, 2, 1, 0, 0, 1])
        blend = blendindex.read_blend(self.dir / "weighted")
        self.assertEqual(blend.sample_indexes(upsampled[4:7]).tolist(), [0, 2, 1])

        downsampled = blendindex.build([10], self.dir / "down", epochs=[0.3])
        self.assertEqual(downsampled.tolist(), [[0, 0], [0, 1], [0, 2]])

    def test_sample_indexes_of_any_slice(self):
        records = np.array([[0, 7], [1, 7], [2, 2**64 - 1]], dtype=np.uint64)
        result = blendindex.sample_indexes(records, [3, 7, 2**64 - 1])
        self.assertEqual(result.dtype, np.uint64)
        self.assertEqual(result.tolist(), [1, 0, 0])
        empty = blendindex.sample_indexes(np.empty((0, 2), dtype=np.uint64), [3])
        self.assertEqual((empty.shape, empty.dtype), ((0,), np.uint64))
        self.assertEqual(blendindex.sample_indexes([[1, 5]], [4, 3]).tolist(), [2])

    def test_sample_indexes_refuses_records_that_name_no_sample(self):
        cases = [
            ("dataset beyond the sizes", [[2, 0]], [3, 1],
             "a record names dataset 2, but there are 2 datasets"),
            ("dataset of size 0", [[1, 0]], [3, 0], "a record names a dataset of size 0"),
            ("one column", [[0]], [3], "records must have the shape (n, 2), not (1, 1)"),
            ("a single record", [0, 0], [3], "records must have the shape (n, 2), not (2,)"),
            ("negative", [[0, -1]], [3], "records must not be negative"),
            ("not integers", [[0.0, 1.5]], [3], "records must be integers, not float64"),
        ]
        for what, records, sizes, message in cases:
            with self.subTest(what):
                with self.assertRaises(ValueError) as caught:
                    blendindex.sample_indexes(records, sizes)
                self.assertEqual(str(caught.exception), message)


if __name__ == "__main__":
    unittest.main()
