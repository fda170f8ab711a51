"""Times what every call of the Python package pays before the library draws a record, and what
a fresh array costs records() against a buffer passed as out=.

1. The checks of the arguments: the sizes as a list of ints and as a numpy array, read into the
   library's uint64 array (_values.unsigned_array), and the whole plan of an order (sizes, counts
   and total; with weights or epochs also the library's counts) that records(), counts_at(),
   BlendSampler() and build() make once per call. The library's own work on the order (opening a
   cursor) is left out: it is the library's benchmark's.
2. records(sizes, 0, total) into a new array and into out=, where the new array's pages are
   touched for the first time by the library as it writes the records. numpy asks the kernel for
   transparent huge pages on large arrays; the third column turns that off, as a kernel without
   them would (transparent_hugepage "never", or NUMPY_MADVISE_HUGEPAGE=0).

This is a measurement, never a test: the figures depend on the machine.

Usage, from the root of a checkout after the build:
    PYTHONPATH=python python3 bench/python_calls.py [DATASETS...] [--records N]
"""

import argparse
import os

import numpy as np

import blendindex
from blendindex import _blend, _values
from python_records import timed  # this script's folder is first on the path


def best_of(function):
    return timed(function, repeats=5)


def log_spread(records, count):
    """Sizes of about records in all, each dataset about twice the size of the next; at least 1
    each."""
    weights = [2.0 ** -(i % 60) for i in range(count)]
    total = sum(weights)
    return [max(1, int(records * w / total)) for w in weights]


def checks(dataset_counts):
    print("The per-call checks (best of 5), ms:")
    print(f"  {'datasets':>9} {'what':48} {'list':>9} {'ndarray':>9}")
    for count in dataset_counts:
        sizes = log_spread(10**9, count)
        forms = (sizes, np.array(sizes, dtype=np.uint64))
        weights = ([1.0] * count, np.ones(count))
        rows = [
            ("sizes read and checked", lambda s, w: _values.unsigned_array(s)),
            ("plain order planned", lambda s, w: _blend.planned(s)),
            ("weighted order planned (library's counts too)",
             lambda s, w: _blend.planned(s, weights=w, samples=10**9)),
            ("upsampled order planned (library's counts too)",
             lambda s, w: _blend.planned(s, epochs=w)),
        ]
        for what, call in rows:
            figures = [best_of(lambda: call(form, weight)) * 1e3
                       for form, weight in zip(forms, weights)]
            print(f"  {count:>9} {what:48} {figures[0]:9.2f} {figures[1]:9.2f}")


def first_touch(dataset_counts, records):
    print(f"\nrecords(sizes, 0, total) of about {records} records (best of 5), ms:")
    print(f"  {'datasets':>9} {'out=':>9} {'new array':>10} {'ratio':>6} "
          f"{'no huge pages':>14} {'ratio':>6}")
    set_huge_pages = getattr(np.core.multiarray, "_set_madvise_hugepage", None)
    for count in dataset_counts:
        sizes = log_spread(records, count)
        total = sum(sizes)
        out = np.empty((total, 2), dtype=np.uint64)
        into_out = best_of(lambda: blendindex.records(sizes, 0, total, out=out))
        fresh = best_of(lambda: blendindex.records(sizes, 0, total))
        line = (f"  {count:>9} {into_out * 1e3:9.1f} {fresh * 1e3:10.1f} "
                f"{fresh / into_out:6.2f}")
        if set_huge_pages is not None:
            previous = set_huge_pages(False)
            try:
                small_pages = best_of(lambda: blendindex.records(sizes, 0, total))
            finally:
                set_huge_pages(previous)
            line += f" {small_pages * 1e3:14.1f} {small_pages / into_out:6.2f}"
        print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("datasets", nargs="*", type=int, default=[2, 100, 2419, 10**5, 10**6])
    parser.add_argument("--records", type=int, default=10**7)
    arguments = parser.parse_args()
    print(f"{os.cpu_count()} cores, numpy {np.__version__}")
    checks(arguments.datasets)
    first_touch([d for d in arguments.datasets if d <= 10**5], arguments.records)


if __name__ == "__main__":
    main()
