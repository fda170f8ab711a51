"""Usage: check_index_cases.py TOOL CASES. Runs every case of the shared table of index files
(tests/index_cases/cases.json) through `blendindex verify` and `blendindex show`: an accepted
index, its records made right by `blendindex records`, passes both; a refused one fails both with
exit status 1 and the library's message, after the tool's name, as the only line on standard
error."""

import json
import os
import subprocess
import sys
import tempfile

SUFFIXES = {"meta": ".meta.json", "input": ".input.json", "blend": ".blend.json", "bin": ".bin"}


def write_entry(path, entry):
    if isinstance(entry, str):
        data = entry.encode()
    elif "hex" in entry:
        data = bytes.fromhex(entry["hex"])
    elif "length" in entry:
        data = bytes(entry["length"])
    elif "repeat" in entry:
        data = "".join(piece * count for piece, count in entry["repeat"]).encode()
    elif entry["kind"] == "fifo":
        os.mkfifo(path)
        return
    elif entry["kind"] == "directory":
        os.mkdir(path)
        return
    else:  # missing
        return
    with open(path, "wb") as file:
        file.write(data)


def run(tool, *args):
    # The timeout turns a face that blocks on a FIFO into a failure instead of a hang.
    return subprocess.run([tool, *args], capture_output=True, timeout=60, check=False)


def check_case(tool, case, files, directory):
    prefix = os.path.join(directory, "x")
    for key, entry in files.items():
        write_entry(prefix + SUFFIXES[key], entry)
    verdict = case["verdict"]
    faults = []
    if verdict == "accepted":
        # The table gives the index file's length only; the faces read its records too.
        counts = [str(count) for count in json.loads(files["input"])]
        if counts:
            records = run(tool, "records", *counts)
            with open(prefix + ".bin", "wb") as file:
                file.write(records.stdout)
    for command in ("verify", "show"):
        done = run(tool, command, prefix, "--progress", "none")
        err = done.stderr.decode(errors="replace")
        if verdict == "accepted":
            if done.returncode != 0 or err:
                faults.append(f"{command}: exit {done.returncode}, {err!r}")
        else:
            expected = "blendindex: " + verdict["message"].replace("PREFIX", prefix)
            if done.returncode != 1 or not err.startswith(expected) or err.count("\n") != 1:
                faults.append(f"{command}: exit {done.returncode}, {err!r}, expected {expected!r}")
    return faults


def main():
    tool, cases_path = sys.argv[1], sys.argv[2]
    with open(cases_path, encoding="utf-8") as file:
        table = json.load(file)
    failures = 0
    for case in table["cases"]:
        files = dict(table["bases"][case["base"]])
        files.update(case.get("files", {}))
        with tempfile.TemporaryDirectory() as directory:
            for fault in check_case(tool, case, files, directory):
                print(f"FAILED: {case['name']}: {fault}", file=sys.stderr)
                failures += 1
    print(f"{len(table['cases'])} cases, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
