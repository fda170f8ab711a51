#!/bin/sh
# Usage: check_exports.sh LIBRARY. Fails unless `sample` is the only defined dynamic symbol.
set -eu
exported=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort)
if [ "$exported" != "sample" ]; then
    echo "expected only 'sample' to be exported, found:" >&2
    echo "$exported" >&2
    exit 1
fi
