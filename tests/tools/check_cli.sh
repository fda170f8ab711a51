#!/bin/sh
# Usage: check_cli.sh TOOL SCENARIO. Runs the blendindex binary as a user would and checks its
# exit status and output. Scenarios: usage, build_verify_show, damaged, not_regular, blends,
# progress, signals, reuse, records, limits.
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

# expect_nothing_written STATUS TEXT COMMAND...: as expect, in a directory of its own, which must
# still be empty afterwards. The command's prefix is "$work/empty/b".
expect_nothing_written() {
    rm -rf "$work/empty"
    mkdir "$work/empty"
    expect "$@"
    if [ -n "$(ls -A "$work/empty")" ]; then
        echo "FAILED: $* wrote $(ls -A "$work/empty")" >&2
        failures=$((failures + 1))
    fi
}

# expect_lines COUNT COMMAND...: the command's output (both streams) has COUNT lines.
expect_lines() {
    count=$1
    shift
    "$@" >"$work/out" 2>&1
    if [ "$(wc -l <"$work/out")" -ne "$count" ]; then
        echo "FAILED: $* printed other than $count lines:" >&2
        cat "$work/out" >&2
        failures=$((failures + 1))
    fi
}

# same_bytes WHAT FILE COMMAND...: the command exits 0 and writes exactly the bytes of FILE.
same_bytes() {
    what=$1
    file=$2
    shift 2
    "$@" >"$work/got" 2>"$work/err"
    got=$?
    if [ "$got" -ne 0 ] || ! cmp -s "$work/got" "$file"; then
        echo "FAILED: $what: $* (exit $got) differs from $file:" >&2
        cat "$work/err" >&2
        failures=$((failures + 1))
    fi
}

# slice FILE A B: records [A, B) of an index file.
slice() {
    tail -c +$((16 * $2 + 1)) "$1" | head -c $((16 * ($3 - $2)))
}

# as_text FILE: the records of an index file as "d j" lines.
as_text() {
    od -An -v -t u8 -w16 "$1" | awk '{ print $1, $2 }'
}

# has_temporary: a file under a temporary name is left in the work directory.
has_temporary() {
    ls -A "$work" | grep -q '^\..*\.tmp$'
}

# wait_drawing PATTERN: waits until a file of the work directory whose name matches the grep
# PATTERN exists, for at most a minute, and a moment more; fails otherwise. The index is reserved
# whole when it is created, so its size does not grow: its appearance, and a moment for the first
# records, tell that the build is drawing.
wait_drawing() {
    tries=0
    while [ "$tries" -lt 1200 ]; do
        if ls -A "$work" | grep -q -e "$1"; then
            sleep 0.2
            return 0
        fi
        sleep 0.05
        tries=$((tries + 1))
    done
    return 1
}

# expect_stopped SIGNAL STATUS PATTERN PREFIX SIZE...: a build of PREFIX that SIGNAL reaches while
# its index file (the one matching PATTERN) grows exits with STATUS, says it was stopped by the
# signal and nothing else, and leaves no meta file and no temporary file. The shell starts background commands with SIGINT ignored, which the tool
# keeps, so the build runs with the default restored.
expect_stopped() {
    sig=$1
    status=$2
    pattern=$3
    prefix=$4
    shift 4
    env --default-signal=INT "$tool" build "$prefix" "$@" --progress log >"$work/out" 2>&1 &
    pid=$!
    if ! wait_drawing "$pattern"; then
        echo "FAILED: the build of $prefix did not start writing its index" >&2
        failures=$((failures + 1))
    fi
    kill -s "$sig" "$pid"
    wait "$pid"
    got=$?
    # A shell reports a process that the signal killed with the same status; only a build that
    # stopped through its own error path says so.
    if [ "$got" -ne "$status" ] || [ "$(tail -n 1 "$work/out")" != "blendindex: $prefix: stopped by SIG$sig" ] ||
        grep -v 'records, ' "$work/out" | grep -qv 'stopped by'; then
        echo "FAILED: SIG$sig: exit $got, expected $status and a cancelled build:" >&2
        cat "$work/out" >&2
        failures=$((failures + 1))
    fi
    if [ -e "$prefix.meta.json" ] || has_temporary; then
        echo "FAILED: SIG$sig left $(ls -A "$work")" >&2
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
    # A usage error is one line and a hint, not the whole usage text.
    expect 2 "try 'blendindex --help'" "$tool" build "$work/b"
    expect_lines 2 "$tool" build "$work/b"
    expect_lines 2 "$tool" verify
    expect 0 "usage: blendindex build" "$tool" help build
    expect 0 "usage: blendindex verify" "$tool" verify --help
    expect 2 "no help on 'bulid'" "$tool" help bulid
    expect 0 "blendindex 0." "$tool" --version
    expect_lines 1 "$tool" --version
    # After '--' a word that looks like an option is a prefix.
    (cd "$work" && expect 0 "" "$tool" build -- --odd 2 1)
    expect 0 "--odd: ok" sh -c 'cd "$1" && "$2" verify -- --odd' sh "$work" "$tool"
    : >"$work/empty-sizes"
    expect_nothing_written 2 "$work/empty-sizes: no sizes; build needs at least one size" \
        "$tool" build "$work/empty/b" --sizes "$work/empty-sizes"
    printf '[]' | expect_nothing_written 2 "standard input: no sizes" \
        "$tool" build "$work/empty/b" --sizes -
    expect_nothing_written 2 "the sizes add up to more than 18446744073709551615 samples" \
        "$tool" build "$work/empty/b" 18446744073709551615 1
    ;;
build_verify_show)
    expect 0 "" "$tool" build "$work/a" 3 1
    printf '3\n1\n' | expect 0 "" "$tool" build "$work/b" --sizes -
    cmp "$work/a.bin" "$work/b.bin" || failures=$((failures + 1))
    expect 0 "$work/a: ok" "$tool" verify "$work/a"
    expect 0 "$work/a: ok" "$tool" verify "$work/a" --exact
    expect 0 "      1     1  25.00%      1     1     0.25" "$tool" show "$work/a"
    expect 0 "       3        0       2" "$tool" show "$work/a" --head 2 --at 3
    # The library's diagnostic names the step that failed and the system's error.
    expect 1 "Failed to create blended data set index input.json file.: No such file or directory" \
        "$tool" build "$work/missing/a" 3 1
    expect 1 "$work/missing/a.meta.json: cannot read" "$tool" verify "$work/missing/a"
    ;;
damaged)
    expect 0 "" "$tool" build "$work/good" 300 100
    for suffix in .input.json .bin .meta.json; do cp "$work/good$suffix" "$work/bad$suffix"; done
    # Record 250's sample index becomes 0xff in its lowest byte.
    printf '\377' | dd of="$work/bad.bin" bs=1 seek=$((16 * 250 + 8)) conv=notrunc 2>/dev/null
    expect 1 "$work/bad.bin: record 250: expected (0, 187), found (0, 255)" "$tool" verify "$work/bad"
    # Records 0 and 1 swapped: well formed, but not the blended order.
    for suffix in .input.json .bin .meta.json; do cp "$work/good$suffix" "$work/swap$suffix"; done
    dd if="$work/good.bin" of="$work/swap.bin" bs=16 skip=1 count=1 conv=notrunc 2>/dev/null
    dd if="$work/good.bin" of="$work/swap.bin" bs=16 seek=1 count=1 conv=notrunc 2>/dev/null
    expect 1 "$work/swap.bin: record 0: expected (0, 0), found (1, 0)" "$tool" verify "$work/swap"
    expect 1 "$work/swap.bin: record 0: expected (0, 0), found (1, 0)" \
        "$tool" verify "$work/swap" --exact
    # The last record changed into another well-formed one.
    for suffix in .input.json .bin .meta.json; do cp "$work/good$suffix" "$work/last$suffix"; done
    dd if="$work/good.bin" of="$work/last.bin" bs=16 skip=1 seek=399 count=1 conv=notrunc 2>/dev/null
    expect 1 "$work/last.bin: record 399: expected (0, 299), found (1, 0)" "$tool" verify "$work/last"
    # show checks each dataset's running count: a sample out of its place, or beyond the size.
    expect 1 "$work/bad.bin: record 250: expected sample index 187 of dataset 0, found 255" \
        "$tool" show "$work/bad"
    for suffix in .input.json .bin .meta.json; do cp "$work/good$suffix" "$work/swap2$suffix"; done
    dd if="$work/good.bin" of="$work/swap2.bin" bs=16 skip=2 count=1 conv=notrunc 2>/dev/null
    dd if="$work/good.bin" of="$work/swap2.bin" bs=16 seek=2 count=1 conv=notrunc 2>/dev/null
    expect 1 "$work/swap2.bin: record 0: expected sample index 0 of dataset 0, found 1" \
        "$tool" show "$work/swap2"
    head -c 100 "$work/good.bin" >"$work/bad.bin"
    expect 1 "$work/bad.bin: expected 6400 bytes (16 x 400 records), found 100" \
        "$tool" verify "$work/bad"
    ;;
not_regular)
    # A FIFO or a device at any of the names is refused at once; the timeout turns a reader that
    # blocks, or reads /dev/zero without end, into a failure.
    for suffix in .meta.json .input.json .bin; do
        "$tool" build "$work/f" 3 1 >/dev/null 2>&1
        rm -f "$work/f$suffix"
        mkfifo "$work/f$suffix"
        for command in verify show; do
            expect 1 "$work/f$suffix: cannot read: not a regular file" \
                timeout 20 "$tool" $command "$work/f"
        done
        rm -f "$work/f$suffix"
    done
    printf '[0]' >"$work/z.input.json"
    printf '{"dtype":"uint64","total_count":0,"shape":[0,2]}' >"$work/z.meta.json"
    ln -s /dev/zero "$work/z.bin"
    expect 1 "$work/z.bin: cannot read: not a regular file" timeout 20 "$tool" show "$work/z"
    expect 1 "$work/z.bin: cannot read: not a regular file" timeout 20 "$tool" verify "$work/z"
    ;;
blends)
    expect 0 "" "$tool" build "$work/w" 1000 500 --weights 0.7,0.3 --samples 2000
    printf '{"sizes":[1000,500],"weights":[0.7,0.3],"samples":2000,"counts":[1400,600]}' \
        >"$work/w.expected"
    cmp "$work/w.expected" "$work/w.blend.json" || failures=$((failures + 1))
    expect 0 "$work/w: ok" "$tool" verify "$work/w"
    expect 0 "blend: {\"sizes\":[1000,500]" "$tool" show "$work/w"
    expect 0 "      0  1400  70.00%" "$tool" show "$work/w"
    # Upsampled from a sizes file: 2.5 and 0.5 epochs.
    printf '1000\n500\n' >"$work/sizes"
    expect 0 "" "$tool" build "$work/e" --sizes "$work/sizes" --epochs 2.5,0.5
    printf '{"sizes":[1000,500],"epochs":[2.5,0.5],"counts":[2500,250]}' >"$work/e.expected"
    cmp "$work/e.expected" "$work/e.blend.json" || failures=$((failures + 1))
    printf '[2500,250]' | cmp - "$work/e.input.json" || failures=$((failures + 1))
    expect 0 "$work/e: ok" "$tool" verify "$work/e"
    # A plain build of the same prefix leaves no description of the blend before it.
    expect 0 "" "$tool" build "$work/e" 3 1
    if [ -e "$work/e.blend.json" ]; then
        echo "FAILED: a plain build kept $work/e.blend.json" >&2
        failures=$((failures + 1))
    fi
    ls -A "$work" | grep -q '\.tmp' && { echo "FAILED: a temporary file was left" >&2; failures=$((failures + 1)); }
    # Bad input: exit 2, one line and the hint, and no file.
    for args in "3 1 --weights 1 --samples 4" "3 1 --weights 1,nan --samples 4" \
        "3 1 --weights 1,-1 --samples 4" "3 1 --weights 0,0 --samples 4" \
        "3 1 --weights 1,inf --samples 4" "3 1 --weights 1,1 --samples 0" \
        "0 1 --weights 1,1 --samples 4" "3 1 --epochs 1" "3 1 --epochs 1,nan" \
        "3 1 --epochs -0.5,1" "18446744073709551615 --epochs 1" \
        "9223372036854775808 9223372036854775808 --epochs 1,1"; do
        # shellcheck disable=SC2086 # the arguments are split on purpose
        expect_nothing_written 2 "try 'blendindex --help'" "$tool" build "$work/empty/b" $args
    done
    # verify holds the description to the input file and to the blend it names.
    for suffix in .input.json .bin .meta.json .blend.json; do cp "$work/w$suffix" "$work/t$suffix"; done
    printf '{"sizes":[1000,500],"weights":[0.7,0.3],"samples":2000,"counts":[1401,599]}' \
        >"$work/t.blend.json"
    expect 1 "$work/t.blend.json: the count of dataset 0 is 1401, $work/t.input.json has 1400" \
        "$tool" verify "$work/t"
    printf '{"sizes":[1000,500],"weights":[0.6,0.4],"samples":2000,"counts":[1400,600]}' \
        >"$work/t.blend.json"
    expect 1 "$work/t.blend.json: the weights give dataset 0 1200 records, the counts say 1400" \
        "$tool" verify "$work/t"
    printf '{"sizes":[1000,500],"weights":[0.7,0.3],"samples":2000,"counts":[1400,600]' \
        >"$work/t.blend.json"
    expect 1 "$work/t.blend.json: line 1: expected ',' or '}', found the end" \
        "$tool" verify "$work/t"
    # An earlier description survives bad input, since nothing is touched.
    expect 0 "" "$tool" build "$work/w" 1000 500 --weights 0.7,0.3 --samples 2000
    expect 2 "" "$tool" build "$work/w" 1000 500 --weights 0.7 --samples 2000
    cmp "$work/w.expected" "$work/w.blend.json" || failures=$((failures + 1))
    ;;
progress)
    esc=$(printf '\033')
    expect 0 "" "$tool" build "$work/p" 1000 3 --progress log
    if grep -q "$esc" "$work/out" || ! tail -n 1 "$work/out" | grep -qx \
        'blendindex: 100% 1003/1003 records in [0-9]*\.[0-9] s'; then
        echo "FAILED: --progress log printed:" >&2
        cat "$work/out" >&2
        failures=$((failures + 1))
    fi
    expect_lines 0 "$tool" build "$work/p" 1000 3 --progress none
    # A failed build says why, about its prefix, in every mode: the bar's line ends first.
    for mode in none log bar; do
        expect 1 "" "$tool" build "$work/missing/p" 3 1 --progress "$mode"
        if [ "$(tail -n 1 "$work/out")" != "blendindex: $work/missing/p: Failed to create blended data set index input.json file.: No such file or directory (os error 2)" ] ||
            grep -q "$esc" "$work/out"; then
            echo "FAILED: a failed build with --progress $mode printed:" >&2
            cat "$work/out" >&2
            failures=$((failures + 1))
        fi
    done
    expect_lines 1 "$tool" build "$work/missing/p" 3 1 --progress none
    # The bar redraws one line with carriage returns and ends it; every drawing names the tool.
    expect 0 "" "$tool" build "$work/p" 1000 3 --progress bar
    if [ "$(tr '\r' '\n' <"$work/out" | grep -vc '^blendindex: \|^$')" -ne 0 ] ||
        ! tail -c 1 "$work/out" | od -An -c | grep -q '\\n'; then
        echo "FAILED: --progress bar printed:" >&2
        od -c "$work/out" | head >&2
        failures=$((failures + 1))
    fi
    # verify and show take --progress as build does, and a file gets no carriage return unless
    # the bar is asked for.
    for command in verify show; do
        for mode in auto log none; do
            "$tool" $command "$work/p" --progress "$mode" >/dev/null 2>"$work/err" || failures=$((failures + 1))
            if [ -s "$work/err" ]; then
                echo "FAILED: $command --progress $mode wrote to a file:" >&2
                od -c "$work/err" | head >&2
                failures=$((failures + 1))
            fi
        done
        expect 2 "--progress needs auto, bar, log or none" "$tool" $command "$work/p" --progress fast
    done
    expect 2 "--progress needs auto, bar, log or none" "$tool" build "$work/p" 3 --progress fast
    ;;
signals)
    # Large enough that the signal comes while the records are still being written.
    expect_stopped INT 130 '^big\.bin$' "$work/big" 100000000 100000000
    # Over a complete index the new one grows under a temporary name, which must go too.
    expect 0 "" "$tool" build "$work/big" 3 1
    expect_stopped TERM 143 '^\.big\.bin\..*\.tmp$' "$work/big" 100000000 100000000
    # A builder waiting for the lock of its prefix stops as well. The shell holds the lock on a
    # descriptor of its own, which the builder does not inherit. ThreadSanitizer runs a signal's
    # handler only at the next call it intercepts, which a builder blocked in flock never makes.
    if [ "${BLENDINDEX_SANITIZER:-}" != thread ]; then
        exec 9>"$work/held.lock"
        flock 9
        env --default-signal=INT "$tool" build "$work/held" 3 1 --reuse 9>&- >"$work/out" 2>&1 &
        pid=$!
        # Whether the signal finds the builder waiting or still starting, it ends with 130.
        sleep 0.5
        kill -s INT "$pid"
        wait "$pid"
        got=$?
        exec 9>&-
        if [ "$got" -ne 130 ] || [ -e "$work/held.meta.json" ]; then
            echo "FAILED: SIGINT while waiting for the lock: exit $got, left $(ls -A "$work")" >&2
            cat "$work/out" >&2
            failures=$((failures + 1))
        fi
    fi
    ;;
reuse)
    expect 0 "" "$tool" build "$work/r" 1000 500
    before=$(stat -c '%i %y' "$work/r.bin")
    expect 0 "blendindex: $work/r: kept the complete index of the same sizes" \
        "$tool" build "$work/r" 1000 500 --reuse
    expect_lines 0 "$tool" build "$work/r" 1000 500 --reuse --progress none
    [ "$(stat -c '%i %y' "$work/r.bin")" = "$before" ] || {
        echo "FAILED: --reuse rewrote $work/r.bin" >&2
        failures=$((failures + 1))
    }
    # Other sizes, a blend of the same sizes and a damaged index are built again.
    expect 0 "" "$tool" build "$work/r" 1000 501 --reuse --progress none
    printf '[1000,501]' | cmp - "$work/r.input.json" || failures=$((failures + 1))
    [ -e "$work/r.lock" ] || { echo "FAILED: no lock file" >&2; failures=$((failures + 1)); }
    expect 0 "" "$tool" build "$work/r" 1000 501 --weights 0.7,0.3 --samples 2000 --reuse
    expect 0 "kept the complete index" \
        "$tool" build "$work/r" 1000 501 --weights 0.7,0.3 --samples 2000 --reuse
    expect 0 "" "$tool" build "$work/r" 1000 501 --reuse --progress none
    [ -e "$work/r.blend.json" ] && { echo "FAILED: the blend stayed" >&2; failures=$((failures + 1)); }
    head -c 160 "$work/r.bin" >"$work/r.cut" && mv "$work/r.cut" "$work/r.bin"
    expect_lines 0 "$tool" build "$work/r" 1000 501 --reuse --progress none
    expect 0 "$work/r: ok" "$tool" verify "$work/r"
    mkdir "$work/d.lock"
    expect 1 "blendindex: $work/d: Failed to lock blended data set index.: $work/d.lock: cannot open the lock file: Is a directory (os error 21)" \
        "$tool" build "$work/d" 3 1 --reuse
    # Four builders at once: one builds, the others wait for it and keep its index.
    for i in 1 2 3 4; do
        "$tool" build "$work/c" 3000000 1000000 --reuse --progress log >"$work/c.out$i" 2>&1 &
        eval "pid$i=\$!"
    done
    for i in 1 2 3 4; do
        eval "wait \$pid$i" || { echo "FAILED: builder $i:" >&2; cat "$work/c.out$i" >&2; failures=$((failures + 1)); }
    done
    built=$(cat "$work"/c.out* | grep -c 'records in')
    kept=$(cat "$work"/c.out* | grep -c 'kept the complete index')
    if [ "$built" -ne 1 ] || [ "$kept" -ne 3 ]; then
        echo "FAILED: four builders built $built times and kept $kept times:" >&2
        cat "$work"/c.out* >&2
        failures=$((failures + 1))
    fi
    expect 0 "$work/c: ok" "$tool" verify "$work/c"
    # A builder that finds the lock held says so once, in every mode but none, and builds once
    # the holder lets go. The shell holds the lock on a descriptor the builder does not inherit.
    for mode in log bar none; do
        exec 9>"$work/held.lock"
        flock 9
        "$tool" build "$work/held" 3 1 --reuse --progress "$mode" 9>&- >"$work/out" 2>&1 &
        pid=$!
        tries=0
        while [ "$mode" != none ] && [ "$tries" -lt 1200 ] && ! grep -q waiting "$work/out"; do
            sleep 0.05
            tries=$((tries + 1))
        done
        sleep 0.3
        exec 9>&-
        wait "$pid" || failures=$((failures + 1))
        said=$(grep -c "^blendindex: $work/held: waiting for $work/held.lock, held by another build$" "$work/out")
        if [ "$said" -ne "$([ "$mode" = none ] && echo 0 || echo 1)" ] ||
            { [ "$mode" = none ] && [ -s "$work/out" ]; }; then
            echo "FAILED: a --progress $mode builder waiting for the lock printed:" >&2
            cat "$work/out" >&2
            failures=$((failures + 1))
        fi
        rm -f "$work/held.meta.json"
    done
    has_temporary && { echo "FAILED: a temporary file was left" >&2; failures=$((failures + 1)); }
    ;;
records)
    # 412 records of five datasets, one of them empty.
    expect 0 "" "$tool" build "$work/r" 300 100 7 0 5 --progress none
    for range in "0 412" "0 0" "412 412" "5 17" "100 412" "411 412" "0 1"; do
        set -- $range
        slice "$work/r.bin" "$1" "$2" >"$work/want"
        same_bytes "records [$1, $2)" "$work/want" "$tool" records 300 100 7 0 5 --start "$1" --stop "$2"
    done
    same_bytes "the whole order" "$work/r.bin" "$tool" records 300 100 7 0 5
    printf '300\n100\n7\n0\n5\n' >"$work/sizes"
    same_bytes "sizes from a file" "$work/r.bin" "$tool" records --sizes "$work/sizes"
    slice "$work/r.bin" 400 412 >"$work/want"
    same_bytes "--start alone" "$work/want" "$tool" records 300 100 7 0 5 --start 400
    # The shards of N ranks make up the whole order, more ranks than records included.
    for ranks in 1 3 7 500; do
        rank=0
        : >"$work/shards"
        while [ "$rank" -lt "$ranks" ]; do
            "$tool" records 300 100 7 0 5 --rank "$rank" --ranks "$ranks" >>"$work/shards"
            rank=$((rank + 1))
        done
        cmp -s "$work/shards" "$work/r.bin" || {
            echo "FAILED: the shards of $ranks ranks differ from the index" >&2
            failures=$((failures + 1))
        }
    done
    # Rank 1 of 3 of 412 records: [137, 274).
    slice "$work/r.bin" 137 274 >"$work/want"
    same_bytes "rank 1 of 3" "$work/want" "$tool" records 300 100 7 0 5 --rank 1 --ranks 3
    as_text "$work/r.bin" >"$work/want"
    same_bytes "--text" "$work/want" "$tool" records 300 100 7 0 5 --text
    # counts-at P: each dataset's records among the file's first P.
    for p in 0 1 200 411 412; do
        as_text "$work/r.bin" | head -n "$p" |
            awk '{ n[$1]++ } END { for (d = 0; d < 5; d++) print n[d] + 0 }' >"$work/want"
        same_bytes "counts-at $p" "$work/want" "$tool" counts-at "$p" 300 100 7 0 5
    done
    # Blends: the order of the counts, as the build writes it.
    expect 0 "" "$tool" build "$work/w" 1000 500 --weights 0.7,0.3 --samples 2000 --progress none
    same_bytes "a weighted blend" "$work/w.bin" \
        "$tool" records 1000 500 --weights 0.7,0.3 --samples 2000
    expect 0 "" "$tool" build "$work/e" 40 30 --epochs 2.5,0.5 --progress none
    same_bytes "an upsampled blend" "$work/e.bin" "$tool" records 40 30 --epochs 2.5,0.5
    printf '1400\n600\n' >"$work/want"
    same_bytes "counts-at of a blend" "$work/want" \
        "$tool" counts-at 2000 1000 500 --weights 0.7,0.3 --samples 2000
    # A seed makes each pass over a dataset a permutation of its samples: draw n of dataset d is
    # in pass n div size, and no sample comes twice in one pass or lies beyond the size.
    for args in "300 100 7 0 5" "40 30 --epochs 2.5,0.5"; do
        # shellcheck disable=SC2086 # the arguments are split on purpose
        "$tool" records $args --seed 42 --text >"$work/seeded"
        # shellcheck disable=SC2086
        "$tool" records $args --text >"$work/plain"
        set -- $args
        if ! awk -v sizes="$1 $2 $3 ${4:-} ${5:-}" '
            BEGIN { split(sizes, size, " ") }
            { s = size[$1 + 1]; c = n[$1]++; pass = int(c / s); key = $1 " " pass " " $2
              if ($2 >= s || seen[key]++) bad = 1 }
            END { exit bad }' "$work/seeded" || cmp -s "$work/seeded" "$work/plain" ||
            [ "$(wc -l <"$work/seeded")" -ne "$(wc -l <"$work/plain")" ]; then
            echo "FAILED: records $args --seed 42 is no permutation per pass" >&2
            failures=$((failures + 1))
        fi
        # The datasets stay in the plain order's places.
        # shellcheck disable=SC2086
        if [ "$(cut -d' ' -f1 "$work/seeded")" != "$(cut -d' ' -f1 "$work/plain")" ]; then
            echo "FAILED: records $args --seed 42 moved the datasets" >&2
            failures=$((failures + 1))
        fi
    done
    "$tool" records 300 100 --seed 1 >"$work/seed1"
    "$tool" records 300 100 --seed 2 >"$work/seed2"
    cmp -s "$work/seed1" "$work/seed2" && {
        echo "FAILED: seeds 1 and 2 give the same records" >&2
        failures=$((failures + 1))
    }
    # A reader that leaves early ends the command with 0, not with a signal, in both forms.
    for form in "" --text; do
        { env --default-signal=PIPE "$tool" records 100000000 100000000 $form; echo $? >"$work/status"; } |
            head -c 100 >/dev/null
        [ "$(cat "$work/status")" = 0 ] || {
            echo "FAILED: records $form | head -c 100 exited $(cat "$work/status")" >&2
            failures=$((failures + 1))
        }
    done
    expect 1 "blendindex: cannot write the records to standard output: No space left on device" \
        sh -c '"$1" records 3 1 >/dev/full' sh "$tool"
    # Slices beyond the order and bad blends are usage errors: one line and the hint.
    for args in "3 1 --start 3 --stop 2" "3 1 --stop 5" "3 1 --start 5" "3 1 --rank 2 --ranks 2" \
        "3 1 --rank 0 --ranks 0" "3 1 --rank 0 --ranks 2 --start 1" "3 1 --rank 0" \
        "3 1 --weights 1 --samples 4" "3 1 --weights 1,1" "3 1 --epochs 1,-1" "3 x" \
        "--sizes $work/missing"; do
        # shellcheck disable=SC2086 # the arguments are split on purpose
        expect 2 "try 'blendindex --help'" "$tool" records $args
        # shellcheck disable=SC2086
        expect_lines 2 "$tool" records $args
    done
    expect 2 "blendindex: --stop 5 is beyond the 4 records" "$tool" records 3 1 --stop 5
    expect 2 "blendindex: --rank 2 is not below --ranks 2" "$tool" records 3 1 --rank 2 --ranks 2
    expect 2 "blendindex: position 5 is beyond the 4 records" "$tool" counts-at 5 3 1
    expect_lines 2 "$tool" counts-at 5 3 1
    expect 2 "counts-at needs a position" "$tool" counts-at
    expect 0 "usage: blendindex records" "$tool" records --help
    expect 0 "usage: blendindex counts-at" "$tool" help counts-at
    expect 0 "  records SIZE..." "$tool" --help
    ;;
limits)
    # Sizes that need more memory than the limit allows end the command with the tool's message
    # and status 1, never an abort. A sanitizer's runtime, or an emulator's translation buffer,
    # reserves more address space than any such limit, so this runs only without either.
    if [ -z "${BLENDINDEX_SANITIZER:-}" ] && [ "${BLENDINDEX_EMULATED:-0}" = 0 ]; then
        for form in lines json; do
            {
                if [ "$form" = json ]; then
                    printf '['
                    yes '1,' | head -c 200000000
                    printf '1]'
                else
                    yes 1 | head -c 200000000
                fi
            } | (ulimit -v 150000 && exec "$tool" build "$work/big" --sizes -) >"$work/out" 2>&1
            got=$?
            if [ "$got" -ne 1 ] || [ "$(cat "$work/out")" != "blendindex: not enough memory" ]; then
                echo "FAILED: $form sizes under ulimit -v: exit $got:" >&2
                head -c 1000 "$work/out" >&2
                failures=$((failures + 1))
            fi
        done
        [ -e "$work/big.input.json" ] && { echo "FAILED: files were written" >&2; failures=$((failures + 1)); }
    fi
    ;;
*)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
[ "$failures" -eq 0 ] && echo "$scenario: all checks passed"
[ "$failures" -eq 0 ]
