"""The checks of sizes, weights and epochs: the vectorised path must accept exactly what the
per-value checks accept, give the same values, and leave every refusal to them, so that the
message names the first bad value."""

import enum
import math
import unittest

import numpy as np

import blendindex
from blendindex import _values

MAX = 2**64 - 1
OUTSIDE = f"outside 0 to {MAX}"


class Size(enum.IntEnum):
    THREE = 3


class UnsignedArrayTest(unittest.TestCase):
    def test_accepts_every_integer_up_to_two_to_the_64_exactly(self):
        cases = [
            ("ints", [3, 0, 7], [3, 0, 7]),
            ("beyond int64", [2**63, MAX, 1], [2**63, MAX, 1]),
            ("numpy scalars", [np.uint64(MAX), np.int8(4), np.uint32(9)], [MAX, 4, 9]),
            ("an unsigned array", np.array([5, MAX], np.uint64), [5, MAX]),
            ("a signed array", np.array([5, 0], np.int16), [5, 0]),
            ("an iterator", iter([2, 1]), [2, 1]),
            ("an int subclass", [Size.THREE, 1], [3, 1]),
            ("none", [], []),
        ]
        for what, sizes, expected in cases:
            with self.subTest(what):
                array = _values.unsigned_array(sizes)
                self.assertEqual(array.dtype, np.uint64)
                self.assertEqual(array.tolist(), expected)

    def test_refuses_what_is_no_uint64_naming_the_first(self):
        cases = [
            ("negative", [3, -1, -2], ValueError, f"size 1 is -1, {OUTSIDE}"),
            ("negative in an array", np.array([3, -1], np.int64), ValueError,
             f"size 1 is -1, {OUTSIDE}"),
            ("2^64", [1, 2**64], ValueError, f"size 1 is {2**64}, {OUTSIDE}"),
            ("True", [1, True], TypeError, "size 1 is True, not an integer"),
            ("numpy's True", [np.True_, 1], TypeError, "size 0 is True, not an integer"),
            ("a bool array", np.array([False]), TypeError, "size 0 is False, not an integer"),
            ("a float", [1, 2.0], TypeError, "size 1 is 2.0, not an integer"),
            ("a float array", np.array([1.5]), TypeError, "size 0 is 1.5, not an integer"),
            ("text", ["3"], TypeError, "size 0 is '3', not an integer"),
        ]
        for what, sizes, error, message in cases:
            with self.subTest(what):
                with self.assertRaises(error) as caught:
                    _values.unsigned_array(sizes)
                self.assertEqual(str(caught.exception), message)

    def test_rows_of_a_two_dimensional_array_are_no_sizes(self):
        with self.assertRaisesRegex(TypeError, "size 0 is array"):
            _values.unsigned_array(np.array([[1, 2]], np.uint64))

    def test_exact_sum_does_not_wrap(self):
        counts = np.array([MAX, MAX, 3], np.uint64)
        self.assertEqual(_values.exact_sum(counts), 2 * MAX + 3)
        with self.assertRaisesRegex(ValueError, f"add up to {2 * MAX + 3}, more than"):
            blendindex.counts_at(counts, 0)


class DoubleArrayTest(unittest.TestCase):
    def test_accepts_finite_numbers_that_are_not_negative(self):
        cases = [
            ([1, 0.5, np.float32(2), np.uint8(3)], [1.0, 0.5, 2.0, 3.0]),
            (np.array([1, 0]), [1.0, 0.0]),
            (np.array([0.25, 4.0], np.float32), [0.25, 4.0]),
        ]
        for weights, expected in cases:
            with self.subTest(weights=weights):
                array = _values.double_array(weights, "weight", len(expected))
                self.assertEqual(array.dtype, np.float64)
                self.assertEqual(array.tolist(), expected)

    def test_refuses_naming_the_first_bad_one(self):
        cases = [
            ([1, math.nan], "weight 1 is nan; it must be finite and not negative"),
            (np.array([1, -1.0]), "weight 1 is -1.0; it must be finite and not negative"),
            ([math.inf, 1], "weight 0 is inf; it must be finite and not negative"),
            ([1, True], "weight 1 is True, not a number"),
            ([10**400, 1], f"weight 0 is {10**400}; it must be finite and not negative"),
            ([1], "1 weights for 2 datasets"),
            (np.float64(1.0), "the weights are 1.0, not a sequence of numbers"),
        ]
        for weights, message in cases:
            with self.subTest(message):
                with self.assertRaises(ValueError) as caught:
                    _values.double_array(weights, "weight", 2)
                self.assertEqual(str(caught.exception), message)


class CallerArraysTest(unittest.TestCase):
    def test_an_array_changed_after_the_call_leaves_the_sampler_as_it_was(self):
        sizes = np.array([2, 1], np.uint64)
        weights = np.array([1.0, 3.0])
        sampler = blendindex.BlendSampler(sizes, yields="pairs", weights=weights, samples=8)
        expected = list(sampler)
        sizes[:] = 5
        weights[:] = 0.5
        self.assertEqual(list(sampler), expected)
        self.assertEqual(
            blendindex.records([2, 1], weights=[1.0, 3.0], samples=8).tolist(),
            blendindex.records(np.array([2, 1]), weights=np.array([1, 3]), samples=8).tolist(),
        )


if __name__ == "__main__":
    unittest.main()
