#!/bin/sh
# Usage: check_pages.sh links SOURCE_DIR PYTHON
#        check_pages.sh examples SOURCE_DIR PYTHON NAME...
# links: every relative link and anchor of the README, of docs/ and of bench/README.md resolves.
# examples: the marked examples of the README and of docs/ are exactly NAME..., the ones that the
# readme_example_* tests run.
set -eu
check=$1
source_dir=$2
python=$3
shift 3
case $check in
links)
    exec "$python" "$source_dir/tests/readme/check_links.py" "$source_dir/README.md" \
        "$source_dir"/docs/*.md "$source_dir/bench/README.md"
    ;;
examples)
    work=$(mktemp -d "${TMPDIR:-/tmp}/blendindex-pages-XXXXXX")
    trap 'rm -rf "$work"' EXIT
    "$python" "$source_dir/tests/readme/extract_examples.py" "$work" "$source_dir/README.md" \
        "$source_dir"/docs/*.md --expect "$@"
    ;;
*)
    echo "unknown check $check" >&2
    exit 2
    ;;
esac
