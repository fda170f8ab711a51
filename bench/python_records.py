"""Times the order from Python, without a file, against the library's cursor filling one buffer.

The floor is blendindex_cursor_fill called through ctypes into a buffer that is reused, a call
per chunk: what the library costs per record, plus one foreign call per chunk. Against it: the
sampler's chunks (a new array each, or one reused), records() called once per chunk (each call
opens a cursor, so it pays a seek as well), and the sampler's per-record modes, which hand out
Python objects. This is a measurement, never a test: the figures depend on the machine.

Usage, from the root of a checkout after the build:
    PYTHONPATH=python python3 bench/python_records.py [RECORDS] [CHUNK] [DATASETS...]
"""

import os
import sys
import time

import numpy as np

import blendindex
from blendindex import _order


def timed(function, repeats=3):
    """The best of a few runs, in seconds: the least disturbed by the rest of the machine."""
    best = float("inf")
    for _ in range(repeats):
        start = time.monotonic()
        function()
        best = min(best, time.monotonic() - start)
    return best


def floor_fill(sizes, total, chunk):
    order = _order._Order(sizes, None, None, None, None)
    buffer = np.empty((chunk, 2), dtype=np.uint64)
    with order.open(0, total) as cursor:
        while cursor.fill(buffer):
            pass


def sampler_chunks(sizes, total, chunk, reuse):
    sampler = blendindex.BlendSampler(sizes, 0, total, chunk=chunk)
    for _ in sampler.chunks(reuse=reuse):
        pass


def records_per_chunk(sizes, total, chunk):
    for start in range(0, total, chunk):
        blendindex.records(sizes, start, min(start + chunk, total))


def per_record(sizes, total, chunk, yields):
    for _ in blendindex.BlendSampler(sizes, 0, total, chunk=chunk, yields=yields):
        pass


def main(records=20_000_000, chunk=1_000_000, datasets=(3, 100)):
    # Log-spread sizes, as real blends are: each dataset about twice the size of the next.
    print(f"{records} records in chunks of {chunk}, {os.cpu_count()} cores; "
          "ns per record (best of 3), and the ratio to the cursor's floor")
    for count in datasets:
        weights = [2.0 ** -i for i in range(count)]
        sizes = [max(1, int(records * w / sum(weights))) for w in weights]
        total = sum(sizes)
        floor = timed(lambda: floor_fill(sizes, total, chunk))
        rows = [("cursor fill, one buffer (floor)", floor)]
        rows.append(("sampler chunks, reused buffer",
                     timed(lambda: sampler_chunks(sizes, total, chunk, True))))
        rows.append(("sampler chunks, new arrays",
                     timed(lambda: sampler_chunks(sizes, total, chunk, False))))
        rows.append(("records() per chunk", timed(lambda: records_per_chunk(sizes, total, chunk))))
        # Per-record modes are far slower; a tenth of the records is enough to time them.
        part = total // 10
        for yields in ("pairs", "indices"):
            seconds = timed(lambda: per_record(sizes, part, chunk, yields), repeats=1)
            rows.append((f"sampler yields={yields} (1/10 of the records)", seconds * 10))
        print(f"\n{count} datasets, {total} records:")
        for name, seconds in rows:
            print(f"  {name:45s} {seconds / total * 1e9:7.2f} ns  {seconds / floor:6.2f}x")


if __name__ == "__main__":
    arguments = sys.argv[1:]
    numbers = [int(value) for value in arguments]
    main(*numbers[:2], *([tuple(numbers[2:])] if len(numbers) > 2 else []))
