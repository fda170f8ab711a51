"""Times the seeded order against the unseeded one through the tool and Python, per record.

For each dataset count, log-spread sizes that add up to RECORDS (as bench/tool_records.py makes
them), and, best of a few runs, in ns per record: `records --sizes FILE --threads 1` to /dev/null
without and with `--seed 42`, and Python's records(sizes, seed=..., out=...) into one reused
array without and with seed=42. Pin it to one core (taskset) to compare builds.
This is a measurement, never a test. Usage, from the root of a checkout after the build:
    PYTHONPATH=python python3 bench/seeded_faces.py TOOL [RECORDS] [DATASETS...]
"""

import json
import os
import subprocess
import sys
import tempfile

import numpy as np

import blendindex
from python_records import timed  # beside this file
from tool_records import log_sizes


def main():
    tool = sys.argv[1]
    records = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000_000
    counts = [int(d) for d in sys.argv[3:]] or [1, 2, 100, 2419, 100_000]
    per = 1e9 / records
    print(f"{records} records, tool {tool}; ns per record (best of 3)")
    print("| datasets | records | records --seed | x | records() | records(seed=) | x |")
    print("| ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    out = np.empty((records, 2), dtype=np.uint64)
    for datasets in counts:
        sizes = log_sizes(datasets, records)
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as file:
            json.dump(sizes, file)
        tool_ns = []
        with open(os.devnull, "wb") as null:
            for seed in ([], ["--seed", "42"]):
                command = [tool, "records", "--sizes", file.name, "--threads", "1", *seed]
                tool_ns.append(
                    timed(lambda: subprocess.run(command, stdout=null, check=True)) * per)
        os.unlink(file.name)
        python_ns = [timed(lambda: blendindex.records(sizes, seed=seed, out=out)) * per
                     for seed in (None, 42)]
        print(f"| {datasets:,} | {tool_ns[0]:.2f} | {tool_ns[1]:.2f} | "
              f"{tool_ns[1] / tool_ns[0]:.2f} | {python_ns[0]:.2f} | {python_ns[1]:.2f} | "
              f"{python_ns[1] / python_ns[0]:.2f} |")


if __name__ == "__main__":
    main()
