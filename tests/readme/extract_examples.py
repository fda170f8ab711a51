"""Writes the marked code blocks of the README and of the pages in docs/ to files: OUTDIR/NAME for
`<!-- example: NAME -->` and OUTDIR/NAME.expected for `<!-- output: NAME -->`, so that the tests
run the text users copy. A name is one file, whichever page it is on.

Usage: extract_examples.py OUTDIR PAGE...
"""

import pathlib
import re
import sys

MARKED_BLOCK = re.compile(r"<!-- (example|output): (\S+) -->\n```[^\n]*\n(.*?)^```", re.S | re.M)


def main(outdir, *pages):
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


if __name__ == "__main__":
    main(*sys.argv[1:])
