#!/usr/bin/env bash
# Installs each component of the build tree into a prefix of its own and checks that it holds
# exactly what it should: what a host needs to run, and what a host needs to build against it.
#   check_install_components.sh CMAKE BUILD_DIR
set -euo pipefail
cmake_command=$1
build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

listing() {
    (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' |
        sed -E 's|^lib[^/]*/|LIB/|; s|-targets-[a-z]+\.cmake$|-targets-CONFIG.cmake|' | LC_ALL=C sort)
}

"$cmake_command" --install "$build_dir" --component runtime --prefix "$work/runtime" >/dev/null
"$cmake_command" --install "$build_dir" --component development --prefix "$work/development" \
    >/dev/null

expected_runtime="LIB/libblendindex.so.0
LIB/libblendindex.so.0.2.0
bin/blendindex"
expected_development="LIB/cmake/blendindex/blendindex-config-version.cmake
LIB/cmake/blendindex/blendindex-config.cmake
LIB/cmake/blendindex/blendindex-targets-CONFIG.cmake
LIB/cmake/blendindex/blendindex-targets.cmake
LIB/libblendindex.so
LIB/pkgconfig/blendindex.pc
include/blendindex.h
include/blendindex_version.h"

status=0
for component in runtime development; do
    expected_var="expected_$component"
    actual=$(listing "$work/$component")
    if [ "$actual" != "${!expected_var}" ]; then
        echo "component $component installs:" >&2
        echo "$actual" >&2
        echo "expected:" >&2
        echo "${!expected_var}" >&2
        status=1
    fi
done
# The tool carries the core itself, so it needs no path to the library.
if readelf -d "$work/runtime/bin/blendindex" | grep -qE 'RPATH|RUNPATH|libblendindex'; then
    echo "the installed tool refers to the shared library or carries a search path" >&2
    status=1
fi
exit "$status"
