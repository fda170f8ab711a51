#!/bin/sh
# Usage: check_cli.sh TOOL SCENARIO. Runs the blendindex binary as a user would and checks its
# exit status and output. Scenarios: usage, build_verify_show, damaged.
set -u
tool=$1
scenario=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/blendindex-cli-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

# expect STATUS TEXT COMMAND...: the command exits with STATUS and its output (both streams)
# contains TEXT.
expect() {
    status=$1
    text=$2
    shift 2
    "$@" >"$work/out" 2>&1
    got=$?
    if [ "$got" -ne "$status" ] || { [ -n "$text" ] && ! grep -qF -- "$text" "$work/out"; }; then
        echo "FAILED: $* (exit $got, expected $status and '$text'):" >&2
        cat "$work/out" >&2
        failures=$((failures + 1))
    fi
}

case $scenario in
usage)
    expect 0 "usage: blendindex COMMAND" "$tool" --help
    expect 0 "usage: blendindex show" "$tool" show --help
    expect 2 "no command given" "$tool"
    expect 2 "unknown command 'bulid'" "$tool" bulid "$work/b" 3
    expect 2 "'x' is not a size" "$tool" build "$work/b" 3 x
    printf '[3,\n  1,\n  1e3]\n' >"$work/sizes.json"
    expect 2 "$work/sizes.json: line 3: '1e3' is not an unsigned integer" \
        "$tool" build "$work/b" --sizes "$work/sizes.json"
    expect 0 "" "$tool" build "$work/c" 3 1
    expect 2 "--at 4: the index has 4 records" "$tool" show "$work/c" --at 4
    ;;
build_verify_show)
    expect 0 "" "$tool" build "$work/a" 3 1
    printf '3\n1\n' | expect 0 "" "$tool" build "$work/b" --sizes -
    cmp "$work/a.bin" "$work/b.bin" || failures=$((failures + 1))
    expect 0 "$work/a: ok" "$tool" verify "$work/a"
    expect 0 "$work/a: ok, identical to a rebuild" "$tool" verify "$work/a" --exact
    expect 0 "      1     1  25.00%      1     1     0.25" "$tool" show "$work/a"
    expect 0 "       3        0       2" "$tool" show "$work/a" --head 2 --at 3
    expect 1 "$work/missing/a.meta.json: the build did not complete" \
        "$tool" build "$work/missing/a" 3 1
    expect 1 "$work/missing/a.meta.json: cannot read" "$tool" verify "$work/missing/a"
    ;;
damaged)
    expect 0 "" "$tool" build "$work/good" 300 100
    for suffix in .input.json .bin .meta.json; do cp "$work/good$suffix" "$work/bad$suffix"; done
    # Record 250's sample index becomes 0xff in its lowest byte.
    printf '\377' | dd of="$work/bad.bin" bs=1 seek=$((16 * 250 + 8)) conv=notrunc 2>/dev/null
    expect 1 "$work/bad.bin: record 250: expected sample index" "$tool" verify "$work/bad"
    # Records 0 and 1 swapped: well formed, but not the blended order.
    for suffix in .input.json .bin .meta.json; do cp "$work/good$suffix" "$work/swap$suffix"; done
    dd if="$work/good.bin" of="$work/swap.bin" bs=16 skip=1 count=1 conv=notrunc 2>/dev/null
    dd if="$work/good.bin" of="$work/swap.bin" bs=16 seek=1 count=1 conv=notrunc 2>/dev/null
    expect 0 "$work/swap: ok" "$tool" verify "$work/swap"
    expect 1 "$work/swap.bin: record 0: expected (0, 0), found (1, 0)" \
        "$tool" verify "$work/swap" --exact
    head -c 100 "$work/good.bin" >"$work/bad.bin"
    expect 1 "$work/bad.bin: expected 6400 bytes (16 x 400 records), found 100" \
        "$tool" verify "$work/bad"
    ;;
*)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
[ "$failures" -eq 0 ] && echo "$scenario: all checks passed"
[ "$failures" -eq 0 ]
