#!/bin/sh
# Usage: check_fifo_signals.sh TOOL [PYTHON]. A build whose PREFIX.bin is a FIFO waits for its
# reader: one that stalls after the first bytes, or one that never opens it. SIGTERM and SIGINT
# must still stop it through its own error path, soon, with the shell's status for the signal, in
# the tool and in the Python package (PYTHONPATH and BLENDINDEX_LIBRARY name it), with and without
# the writer thread; without PYTHON (a cross build, whose library the host's interpreter cannot
# load) only the tool. BLENDINDEX_PYTHON_PRELOAD, when set, is preloaded into the interpreter.
set -u
tool=$1
python=${2:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/blendindex-fifo-XXXXXX")
reader=
trap '[ -n "$reader" ] && kill "$reader" 2>/dev/null; rm -rf "$work"' EXIT
failures=0

# wait_for COMMAND...: waits until COMMAND succeeds, for at most a minute; fails otherwise.
wait_for() {
    tries=0
    while [ "$tries" -lt 600 ]; do
        if "$@"; then return 0; fi
        sleep 0.1
        tries=$((tries + 1))
    done
    return 1
}

# ended PID: the process PID has ended (it may wait for the shell as a zombie).
ended() {
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
    [ -z "$state" ] || [ "$state" = Z ]
}

# python_build WRITER_THREAD: builds "$work/x" in the Python package, as the process itself when
# run in the background.
python_build() {
    exec env --default-signal=INT ${BLENDINDEX_PYTHON_PRELOAD:+LD_PRELOAD="$BLENDINDEX_PYTHON_PRELOAD"} \
        ASAN_OPTIONS=detect_leaks=0 "$python" -c '
import sys, blendindex
blendindex.build([10000000, 1000], sys.argv[1], progress=False, writer_thread=sys.argv[2] == "on")
' "$work/x" "$1"
}

# check FACE READER WRITER_THREAD SIGNAL STATUS TEXT: a build of "$work/x" in FACE (tool or
# python) whose index is a FIFO with a READER (stalled or none) gets SIGNAL once it waits on the
# FIFO, and must then exit with STATUS within a generous bound, having said TEXT on standard error
# (which a process that the signal killed would not have), and leave no meta file.
check() {
    face=$1 kind=$2 writer=$3 sig=$4 status=$5 text=$6
    what="$face, $kind reader, writer thread $writer, SIG$sig"
    rm -rf "$work/x"* "$work/got"
    mkfifo "$work/x.bin"
    if [ "$kind" = stalled ]; then
        # Takes the first byte and then holds the FIFO open without reading.
        { head -c 1 >"$work/got"; sleep 600; } <"$work/x.bin" &
        reader=$!
    fi
    # The shell starts background commands with SIGINT ignored, which both faces keep.
    if [ "$face" = tool ]; then
        env --default-signal=INT "$tool" build "$work/x" 10000000 1000 --writer-thread "$writer" \
            --progress none 2>"$work/err" &
    else
        python_build "$writer" 2>"$work/err" &
    fi
    pid=$!
    # The input file is written before the index is opened; the stalled reader's byte comes after.
    if [ "$kind" = stalled ]; then waiting="-s $work/got"; else waiting="-e $work/x.input.json"; fi
    # shellcheck disable=SC2086 # waiting is a test and its operand
    if ! wait_for test $waiting; then
        echo "FAILED: $what: the build never reached the FIFO" >&2
        failures=$((failures + 1))
    fi
    sleep 0.3
    kill -s "$sig" "$pid"
    # A build that ignores the signal would wait as long as its reader: 600 s.
    if ! wait_for ended "$pid"; then
        echo "FAILED: $what: still running 60 s after the signal" >&2
        kill -s KILL "$pid"
        failures=$((failures + 1))
    fi
    wait "$pid"
    got=$?
    if [ "$got" -ne "$status" ] || ! grep -q -- "$text" "$work/err" || [ -e "$work/x.meta.json" ]; then
        echo "FAILED: $what: exit $got, expected $status and '$text', left $(ls -A "$work"):" >&2
        cat "$work/err" >&2
        failures=$((failures + 1))
    fi
    if [ -n "$reader" ]; then
        kill "$reader" 2>/dev/null
        wait "$reader" 2>/dev/null
        reader=
    fi
}

for writer in on off; do
    for kind in stalled none; do
        check tool "$kind" "$writer" TERM 143 '^blendindex: '
        check tool "$kind" "$writer" INT 130 '^blendindex: '
        # Python's own SIGTERM action ends the process without a word; Ctrl-C must come back as
        # KeyboardInterrupt once the build has stopped.
        [ -z "$python" ] || check python "$kind" "$writer" INT 130 '^KeyboardInterrupt'
    done
done

if [ "$failures" -ne 0 ]; then
    echo "$failures checks failed" >&2
    exit 1
fi
