"""Writes the README's marked code blocks to files: OUTDIR/NAME for `<!-- example: NAME -->` and
OUTDIR/NAME.expected for `<!-- output: NAME -->`, so that the tests run the text users copy.

Usage: extract_examples.py README OUTDIR
"""

import pathlib
import re
import sys

MARKED_BLOCK = re.compile(r"<!-- (example|output): (\S+) -->\n```[^\n]*\n(.*?)^```", re.S | re.M)


def main(readme, outdir):
    out = pathlib.Path(outdir)
    out.mkdir(parents=True, exist_ok=True)
    names = []
    for kind, name, body in MARKED_BLOCK.findall(pathlib.Path(readme).read_text()):
        target = out / (name + (".expected" if kind == "output" else ""))
        if target.exists():
            sys.exit(f"{readme}: the {kind} block {name} appears twice")
        target.write_text(body)
        names.append(target.name)
    if not names:
        sys.exit(f"{readme}: no marked example blocks")
    print("extracted: " + " ".join(names))


if __name__ == "__main__":
    main(*sys.argv[1:])
