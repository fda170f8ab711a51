"""Checks that every relative link of the given Markdown pages names a file of the tree, and that
every #anchor names a heading of its page, as GitHub forms anchors: lower case, punctuation
dropped, spaces made hyphens, a repeated heading numbered -1, -2, ... Links to other sites are
not followed. Prints each broken link with its page and line, and exits 1 if there is any.

Usage: check_links.py PAGE...
"""

import pathlib
import re
import sys

LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")


def prose_lines(text):
    """The page's lines outside fenced code blocks, numbered from 1."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def anchor_of(heading):
    text = re.sub(r"`([^`]*)`", r"\1", heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        seen = {}
        found = set()
        for _, line in prose_lines(path.read_text()):
            match = HEADING.match(line)
            if not match:
                continue
            base = anchor_of(match.group(2))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
        cache[path] = found
    return cache[path]


def broken_links(page):
    lines = dict(prose_lines(page.read_text()))
    # Fenced lines are blanked and code spans emptied, keeping the line numbers; a link's text may
    # run over a line break.
    prose = "\n".join(lines.get(n, "") for n in range(1, max(lines, default=0) + 1))
    prose = re.sub(r"`[^`]*`", "``", prose)
    for match in LINK.finditer(prose):
        target = match.group(1)
        number = prose.count("\n", 0, match.start(1)) + 1
        if re.match(r"[a-z][a-z0-9+.-]*:", target):
            continue
        name, _, anchor = target.partition("#")
        path = (page.parent / name).resolve() if name else page.resolve()
        if not path.exists():
            yield number, target, "no such file"
        elif anchor and path.suffix == ".md" and anchor not in anchors(path):
            yield number, target, "no such heading"


def main(pages):
    failures = 0
    for page in map(pathlib.Path, pages):
        for number, target, why in broken_links(page):
            print(f"{page}:{number}: {target}: {why}")
            failures += 1
    if failures:
        return 1
    print(f"links: {len(pages)} pages, every link resolves")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
