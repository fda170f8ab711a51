#!/bin/sh
# Usage: check_versions.sh BUILD_DIR CMAKE C_COMPILER VERSION. Installs the build into a temporary
# prefix and checks that every place that states the version states VERSION, the project's:
# the installed header's macros, pkg-config, the CMake package version file and `blendindex
# --version`.
set -eu
build_dir=$1
cmake=$2
cc=$3
version=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/blendindex-versions-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
"$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.log"
failures=0

# same WHAT FOUND: FOUND must be the project's version.
same() {
    if [ "$2" = "$version" ]; then
        echo "$1: $2"
    else
        echo "FAILED: $1 says '$2', the project says '$version'" >&2
        failures=$((failures + 1))
    fi
}

cat >"$work/version.c" <<'C'
#include <blendindex.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    char joined[64];
    snprintf(joined, sizeof joined, "%d.%d.%d", BLENDINDEX_VERSION_MAJOR, BLENDINDEX_VERSION_MINOR,
             BLENDINDEX_VERSION_PATCH);
    /* The string and the three numbers must tell the same version. */
    printf("%s\n", strcmp(joined, BLENDINDEX_VERSION_STRING) == 0 ? joined : "mismatch");
    return 0;
}
C
"$cc" -I"$prefix/include" "$work/version.c" -o "$work/version"
same "the installed header" "$("$work/version")"

pc_dir=$(dirname "$(find "$prefix" -name blendindex.pc | head -n 1)")
same "pkg-config" "$(PKG_CONFIG_PATH="$pc_dir" pkg-config --modversion blendindex)"

version_file=$(find "$prefix" -name blendindex-config-version.cmake | head -n 1)
printf 'include("%s")\nmessage(NOTICE "${PACKAGE_VERSION}")\n' "$version_file" >"$work/print.cmake"
same "the CMake package" "$("$cmake" -P "$work/print.cmake" 2>&1)"

same "blendindex --version" "$("$prefix/bin/blendindex" --version | sed 's/^blendindex //')"
"$prefix/bin/blendindex" --version | grep -qx "blendindex $version" || {
    echo "FAILED: --version does not print 'blendindex $version'" >&2
    failures=$((failures + 1))
}
[ "$failures" -eq 0 ]
