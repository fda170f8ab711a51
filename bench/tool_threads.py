"""Times `blendindex records`, `verify` and `build` on 1, 2 and 4 threads (--threads).

For each dataset count, the log-spread sizes of tool_records.py that add up to RECORDS, and, best
of a few runs, in ns per record:
- `records SIZES --threads N > /dev/null` (a character device: the ordered stream of chunks) and
  `> DIR/file` (a regular file: slices written at their offsets), with the speed-up over N = 1;
- `verify PREFIX --threads N` of the index that `build` wrote to DIR;
- `build PREFIX SIZES --threads N --progress none`, against the floor of writing the same bytes
  from memory in 1 MiB writes into a fresh file in DIR, synced as the build syncs its index.
This is a measurement, never a test. Usage, from the root of a checkout after the build:
    PYTHONPATH=python python3 bench/tool_threads.py TOOL [RECORDS] [DIR] [DATASETS...]
"""

import os
import subprocess
import sys
import time

from python_records import timed  # beside this file
from tool_records import log_sizes

THREADS = (1, 2, 4)
MIB = 1 << 20
ARGUMENTS_AT_MOST = 1 << 20  # bytes of sizes on a command line


def run(*args, **kwargs):
    subprocess.run(args, check=True, **kwargs)


def write_floor(path, total):
    """The index's bytes written in 1 MiB writes into path, a fresh file, then synced."""
    block = memoryview(bytes(MIB))  # sliced without a copy, as a writer's buffer is
    left = 16 * total
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        while left > 0:
            left -= os.write(fd, block[:min(left, MIB)])
        os.fdatasync(fd)
    finally:
        os.close(fd)


def timed_fresh(path, function, repeats=3):
    """As timed, each run into a file that does not exist yet: the pages of an earlier run's file
    are freed before the clock starts, not by the shell's truncation while it runs."""
    best = float("inf")
    for _ in range(repeats):
        if os.path.exists(path):
            os.unlink(path)
        start = time.monotonic()
        function()
        best = min(best, time.monotonic() - start)
    return best


def remove_index(prefix):
    for suffix in (".bin", ".input.json", ".meta.json", ".lock"):
        if os.path.exists(prefix + suffix):
            os.unlink(prefix + suffix)


def main():
    tool = sys.argv[1]
    records = int(sys.argv[2]) if len(sys.argv) > 2 else 50_000_000
    directory = sys.argv[3] if len(sys.argv) > 3 else "/dev/shm"
    counts = [int(d) for d in sys.argv[4:]] or [2419, 100_000]
    print(f"{records} records, tool {tool}, files in {directory}; ns per record (best of 3), "
          "speed-up over 1 thread in ()")
    print("| datasets | face | " + " | ".join(f"{n} thread{'s' if n > 1 else ''}" for n in THREADS)
          + " | floor |")
    print("| ---: | --- |" + " ---: |" * (len(THREADS) + 1))
    prefix = os.path.join(directory, f"tool-threads-{os.getpid()}")
    out = prefix + ".out"
    per = 1e9 / records
    for datasets in counts:
        words = [str(size) for size in log_sizes(datasets, records)]
        if sum(len(word) + 1 for word in words) > ARGUMENTS_AT_MOST:
            # Beyond what a command line holds (10^6 datasets), the sizes go through a file.
            with open(prefix + ".sizes", "w") as sizes_file:
                sizes_file.write("\n".join(words) + "\n")
            words = ["--sizes", prefix + ".sizes"]
        # Into a fresh file, as the faces that write are timed: freeing the pages of the file
        # before is no part of it.
        floor = timed_fresh(out, lambda: write_floor(out, records)) * per
        run(tool, "build", prefix, *words, "--progress", "none", "--threads", "1")
        faces = {
            "records > /dev/null": lambda n: run(tool, "records", *words, "--threads", str(n),
                                                 stdout=subprocess.DEVNULL),
            "records > file": lambda n: run(f'"$0" records "$@" --threads {n} > "{out}"',
                                            tool, *words, shell=True),
            "verify": lambda n: run(tool, "verify", prefix, "--threads", str(n),
                                    "--progress", "none", stdout=subprocess.DEVNULL),
            "build": lambda n: run(tool, "build", prefix, *words, "--threads", str(n),
                                   "--progress", "none"),
        }
        # The faces that write a file, each timed into a fresh one as the floor is.
        fresh = {"records > file": out, "build": prefix + ".bin"}
        for face, command in faces.items():
            if face in fresh:
                times = [timed_fresh(fresh[face], lambda: command(n)) * per for n in THREADS]
            else:
                times = [timed(lambda: command(n)) * per for n in THREADS]
            cells = [f"{t:.2f} ({times[0] / t:.2f}x)" for t in times]
            extra = f"{floor:.2f} (build ÷ floor: {', '.join(f'{t / floor:.2f}' for t in times)})" \
                if face == "build" else ""
            print(f"| {datasets:,} | {face} | " + " | ".join(cells) + f" | {extra} |")
        remove_index(prefix)
        for leftover in (out, prefix + ".sizes"):
            if os.path.exists(leftover):
                os.unlink(leftover)


if __name__ == "__main__":
    main()
