#!/usr/bin/env bash
# End-to-end benchmark: runs the importer with the built-in manifest against
# the local ingestion server (plain HTTP; it answers at once and counts the
# events after each run, --count-later) on the bundle shapes of
# bench/bench_run.py and prints the medians of repeated runs: events/s, the
# server's own capacity beside them, input MiB/s, peak RSS, CPU seconds per
# million events and each thread's CPU.
#   bash bench/run.sh [build folder] [size in MB]      (make bench; default 300 MB)
# The generated bundles stay in <build folder>/bench-data/<size>MB between runs
# (BENCH_DATA names another folder). BENCH_SHAPES picks shapes (default
# folder,file,files,tgz,zip,kvjava; archive shapes only when the importer reads them),
# BENCH_RUNS the runs per shape (default 3), BENCH_REPORT a file for the table.
# BENCH_PRELOAD is set as LD_PRELOAD of the importer alone (to try an allocator).
# BENCH_EXTRACT=1 also runs the decoding/entry-cutting micro benchmark,
# BENCH_PARSERS=1 the per-parser one (bench_parsers.cpp, one core).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SIZE_MB=${2:-300}
. "$ROOT/scripts/ingest-server.sh"
tw_find_importer "${1:-build}"
DATA=${BENCH_DATA:-$BUILD/bench-data}

TMP=$(mktemp -d "${TMPDIR:-/tmp}/tw-bench-XXXXXX")
cleanup() {
    tw_stop_server
    rm -rf "$TMP"
}
trap cleanup EXIT

if ! tw_start_server --count-later --quiet; then
    echo "The ingestion server did not listen within $SERVER_START_BOUND s:"
    cat "$TMP/server.out"
    exit 1
fi

echo "== Importing with the built-in manifest (server on 127.0.0.1:$PORT, count-later)"
python3 "$ROOT/bench/bench_run.py" "$BIN" "$DATA" "$PORT" "$SIZE_MB" \
    "${BENCH_SHAPES:-folder,file,files,tgz,zip,kvjava}" "${BENCH_RUNS:-3}" ${BENCH_REPORT:+"$BENCH_REPORT"}

if [ "${BENCH_EXTRACT:-0}" = 1 ] && [ -x "$BUILD/bench/bench_extract" ]; then
    echo "== Decoding and entry cutting"
    "$BUILD/bench/bench_extract" --benchmark_min_time=1
fi

if [ "${BENCH_PARSERS:-0}" = 1 ] && [ -x "$BUILD/bench/bench_parsers" ]; then
    echo "== Parsers, one core"
    taskset -c 0 "$BUILD/bench/bench_parsers" --benchmark_min_time=1
fi
