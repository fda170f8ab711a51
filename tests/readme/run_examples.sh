#!/bin/sh
# Usage: run_examples.sh SCENARIO SOURCE_DIR BUILD_DIR CMAKE PYTHON
# Installs the build into a temporary prefix, extracts the examples of the README and of the pages
# in docs/ and runs one of them against the installation, comparing its standard output with the
# page's output block. Scenarios: cli, blend, python, distributed, shard, cmake-build,
# pkg-config-build. SANITIZER_RUNTIME, when set, is preloaded into the Python interpreter, which
# cannot load an instrumented library otherwise; the interpreter's own leaks are not reported.
set -eu
scenario=$1
source_dir=$2
build_dir=$3
cmake=$4
python=$5

work=$(mktemp -d "${TMPDIR:-/tmp}/blendindex-examples-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
"$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.log"
"$python" "$source_dir/tests/readme/extract_examples.py" "$work/examples" \
    "$source_dir/README.md" "$source_dir"/docs/*.md
mkdir "$work/run"
cd "$work/run"

# The installed library beside the installed tool, never the build tree's.
libdir=$(dirname "$(find "$prefix" -name 'libblendindex.so.0' | head -n 1)")
export BLENDINDEX_PREFIX="$prefix"
case $scenario in
cli | blend)
    PATH="$prefix/bin:$PATH" sh "$work/examples/$scenario.sh" >"$work/output"
    expected=$scenario.sh.expected
    ;;
python | distributed | shard)
    case $scenario in
    python) script=example.py ;;
    *) script=$scenario.py ;;
    esac
    LD_PRELOAD="${SANITIZER_RUNTIME:-}" ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
        PYTHONPATH="$source_dir/python" BLENDINDEX_LIBRARY="$libdir/libblendindex.so.0" \
        "$python" "$work/examples/$script" >"$work/output"
    expected=$script.expected
    ;;
cmake-build | pkg-config-build)
    cp "$work/examples/host.c" "$work/examples/CMakeLists.txt" .
    sh "$work/examples/$scenario.sh" >"$work/build-output" 2>&1 || {
        cat "$work/build-output" >&2
        exit 1
    }
    # The build's own chatter comes first; the host prints the last line.
    tail -n 1 "$work/build-output" >"$work/output"
    expected=host.c.expected
    ;;
*)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
sed 's/^/  /' "$work/output"
if ! cmp -s "$work/output" "$work/examples/$expected"; then
    echo "FAILED: the output differs from the page's block:" >&2
    diff "$work/examples/$expected" "$work/output" >&2 || true
    exit 1
fi
echo "$scenario: matches its page"
