"""Runs a step of an installation test, ending the test with the step's output when it fails."""

import subprocess
import sys


def run(command, **options):
    completed = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, **options)
    if completed.returncode != 0:
        sys.exit(f"{' '.join(map(str, command))} failed ({completed.returncode}):\n"
                 f"{completed.stdout}")
    return completed.stdout
