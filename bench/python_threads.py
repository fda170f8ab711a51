"""Times builds from Python on several threads against the same builds one after another.

Each build gives up the GIL for the length of the library's call, taking it back only for the
progress callback, so builds of different prefixes on several threads run side by side. This is
a measurement, never a test: the ratio depends on the machine's cores and its disk.

Usage, from the root of a checkout after the build:
    PYTHONPATH=python python3 bench/python_threads.py [THREADS] [RECORDS_PER_BUILD] [DIRECTORY]
"""

import os
import shutil
import sys
import tempfile
import threading
import time

import blendindex


def timed(function):
    start = time.monotonic()
    function()
    return time.monotonic() - start


def main(threads=8, records=20_000_000, directory=None):
    work = tempfile.mkdtemp(prefix="blendindex-threads-", dir=directory)
    sizes = [records // 2, records // 4, records - records // 2 - records // 4]
    prefixes = [os.path.join(work, f"index-{number}") for number in range(threads)]

    def one(prefix):
        blendindex.build(sizes, prefix, progress=False)

    def remove():
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))

    try:
        one(prefixes[0])  # loads the library and warms the page cache's path
        remove()
        sequential = timed(lambda: [one(prefix) for prefix in prefixes])
        remove()

        def parallel():
            workers = [threading.Thread(target=one, args=(prefix,)) for prefix in prefixes]
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join()

        together = timed(parallel)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{threads} builds of {records} records on {os.cpu_count()} cores: "
          f"one after another {sequential:.2f} s, on {threads} threads {together:.2f} s, "
          f"speed-up {sequential / together:.2f}x")


if __name__ == "__main__":
    arguments = sys.argv[1:]
    main(*(int(value) for value in arguments[:2]), *arguments[2:])
