"""Writes the marked code blocks of the README and of the pages in docs/ to files: OUTDIR/NAME for
`<!-- example: NAME -->` and OUTDIR/NAME.expected for `<!-- output: NAME -->`, so that the tests
run the text users copy. A name is one file, whichever page it is on. With --expect, the names
extracted must be exactly the given ones, so that an example that no test runs, or one that went
missing from its page, fails.

Usage: extract_examples.py OUTDIR PAGE... [--expect NAME...]
"""

import pathlib
import re
import sys

MARKED_BLOCK = re.compile(r"<!-- (example|output): (\S+) -->\n```[^\n]*\n(.*?)^```", re.S | re.M)


def main(outdir, *arguments):
    pages, expected = arguments, None
    if "--expect" in arguments:
        split = arguments.index("--expect")
        pages, expected = arguments[:split], set(arguments[split + 1 :])
    out = pathlib.Path(outdir)
    out.mkdir(parents=True, exist_ok=True)
    names = []
    for page in pages:
        for kind, name, body in MARKED_BLOCK.findall(pathlib.Path(page).read_text()):
            target = out / (name + (".expected" if kind == "output" else ""))
            if target.exists():
                sys.exit(f"{page}: the {kind} block {name} appears twice")
            target.write_text(body)
            names.append(target.name)
    if not names:
        sys.exit(f"{' '.join(pages)}: no marked example blocks")
    print("extracted: " + " ".join(names))
    if expected is not None:
        blocks = {name for name in names if not name.endswith(".expected")}
        if blocks != expected:
            unexpected = " ".join(sorted(blocks - expected)) or "none"
            missing = " ".join(sorted(expected - blocks)) or "none"
            sys.exit(f"examples that no test runs: {unexpected}; examples missing: {missing}")


if __name__ == "__main__":
    main(*sys.argv[1:])
