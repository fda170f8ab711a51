#!/usr/bin/env bash
# Builds tests/cmake/subproject, a parent project that adds this source tree with add_subdirectory,
# with GoogleTest out of reach, and runs its host.
#   check_subproject.sh CMAKE SOURCE_DIR
set -euo pipefail
cmake_command=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$cmake_command" -S "$source_dir/tests/cmake/subproject" -B "$work/build" \
    -DBLENDINDEX_SOURCE_DIR="$source_dir" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/log" 2>&1 ||
    { cat "$work/log" >&2; exit 1; }
"$cmake_command" --build "$work/build" -j 2 >>"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
cd "$work" && "$work/build/parent_host" 2>/dev/null
