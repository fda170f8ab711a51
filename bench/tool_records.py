"""Times `blendindex records` to /dev/null and `blendindex verify` against the library's cursor.

For each dataset count, log-spread sizes that add up to RECORDS (dataset i of D gets a share
proportional to 10^(3 i / (D - 1)), the last one the rest), and, best of a few runs, in ns per
record:
- cursor: blendindex_cursor_fill through ctypes into one reused buffer of 16,384 records, the
  library's compute plus one foreign call per block;
- write floor: the same bytes written from memory to /dev/null; read floor: the index file read
  to /dev/null (it lies on tmpfs, so both are memory copies or less);
- `records SIZES > /dev/null`, and `verify PREFIX` of the index that `build` wrote to DIR,
  each in x (cursor + floor).
This is a measurement, never a test. Usage, from the root of a checkout after the build:
    PYTHONPATH=python python3 bench/tool_records.py TOOL [RECORDS] [DIR] [DATASETS...]
"""

import os
import subprocess
import sys

import numpy as np

from blendindex import _order
from python_records import timed  # beside this file

BLOCK = 16384


def log_sizes(datasets, records):
    weights = [10 ** (3 * i / max(datasets - 1, 1)) for i in range(datasets)]
    total = sum(weights)
    sizes = [int(records * w / total) for w in weights]
    sizes[-1] += records - sum(sizes)
    return sizes


def cursor_fill(sizes, total):
    order = _order._Order(sizes, None, None, None, None)
    buffer = np.empty((BLOCK, 2), dtype=np.uint64)
    with order.open(0, total) as cursor:
        while cursor.fill(buffer):
            pass


def write_floor(total):
    buffer = np.zeros((BLOCK, 2), dtype=np.uint64).tobytes()
    with open("/dev/null", "wb", buffering=0) as sink:
        for _ in range(total // BLOCK):
            sink.write(buffer)


def run(*args, **kwargs):
    subprocess.run(args, check=True, **kwargs)


def main():
    tool = sys.argv[1]
    records = int(sys.argv[2]) if len(sys.argv) > 2 else 30_000_000
    directory = sys.argv[3] if len(sys.argv) > 3 else "/dev/shm"
    counts = [int(d) for d in sys.argv[4:]] or [1, 2, 100, 2419]
    print(f"{records} records, tool {tool}; ns per record (best of 3), x (cursor + floor)")
    print("| datasets | cursor | write floor | records > /dev/null | x | read floor | verify | x |")
    print("| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    prefix = os.path.join(directory, f"tool-records-{os.getpid()}")
    per = 1e9 / records
    for datasets in counts:
        sizes = log_sizes(datasets, records)
        words = [str(size) for size in sizes]
        cursor = timed(lambda: cursor_fill(sizes, records)) * per
        written = timed(lambda: write_floor(records)) * per
        with open(os.devnull, "wb") as null:
            to_null = timed(lambda: run(tool, "records", *words, stdout=null)) * per
            run(tool, "build", prefix, *words, "--progress", "none")
            read = timed(lambda: run("cat", prefix + ".bin", stdout=null)) * per
            verify = timed(lambda: run(tool, "verify", prefix, stdout=null)) * per
        for suffix in (".bin", ".input.json", ".meta.json", ".lock"):
            if os.path.exists(prefix + suffix):
                os.unlink(prefix + suffix)
        print(f"| {datasets:,} | {cursor:.2f} | {written:.2f} | {to_null:.2f} | "
              f"{to_null / (cursor + written):.2f} | {read:.2f} | {verify:.2f} | "
              f"{verify / (cursor + read):.2f} |")


if __name__ == "__main__":
    main()
