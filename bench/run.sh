#!/usr/bin/env bash
# End-to-end benchmark: generates a folder bundle of realistic log lines, runs
# the importer on it with the built-in manifest against the local ingestion
# server (plain HTTP, storage off) and prints input MiB/s, events/s and the
# importer's peak resident memory.
#   bash bench/run.sh [build folder] [size in MB]      (make bench; default 300 MB)
# BENCH_KEEP=1 keeps the generated bundle in the temporary folder it names;
# BENCH_EXTRACT=1 also runs the decoding/entry-cutting micro benchmark.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SIZE_MB=${2:-300}
. "$ROOT/scripts/ingest-server.sh"
tw_find_importer "${1:-build}"

TMP=$(mktemp -d "${TMPDIR:-/tmp}/tw-bench-XXXXXX")
cleanup() {
    tw_stop_server
    if [ "${BENCH_KEEP:-0}" = 1 ]; then
        echo "Kept $TMP"
    else
        rm -rf "$TMP"
    fi
}
trap cleanup EXIT

echo "== Generating a ${SIZE_MB} MB bundle"
python3 "$ROOT/bench/make_bundle.py" "$TMP/bundle" "$SIZE_MB"
INPUT_BYTES=$(du -sb "$TMP/bundle" | cut -f1)

if ! tw_start_server --count-only --quiet; then
    echo "The ingestion server did not listen within $SERVER_START_BOUND s:"
    cat "$TMP/server.out"
    exit 1
fi

echo "== Importing with the built-in manifest (server on 127.0.0.1:$PORT, storage off)"
# Runs the importer, measures the wall time and reads its peak RSS from the
# kernel's accounting of the waited-for child (what /usr/bin/time -v shows).
python3 - "$BIN" "$TMP" "$PORT" "$INPUT_BYTES" <<'PY'
import re, resource, subprocess, sys, time
binary, tmp, port, input_bytes = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
args = [binary, "--source", tmp + "/bundle", "--server", "127.0.0.1", "--port", port, "--no_ssl",
        "--logdir", tmp + "/log"]
start = time.monotonic()
proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
out = proc.stdout.read().decode("utf-8", "replace")
code = proc.wait()
elapsed = time.monotonic() - start
peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
summary = [l for l in out.splitlines() if not l.startswith("Extracting log entries from ")]
print("\n".join(summary))
sent = re.search(r"Total number of sent log messages: (\d+)", out)
events = int(sent.group(1)) if sent else 0
print()
print("exit code        %d" % code)
print("input            %.1f MiB" % (input_bytes / 1048576.0))
print("events sent      %d" % events)
print("wall time        %.2f s" % elapsed)
print("input rate       %.1f MiB/s" % (input_bytes / 1048576.0 / elapsed))
print("event rate       %.0f events/s" % (events / elapsed))
print("peak RSS         %.1f MiB" % (peak_kib / 1024.0))
sys.exit(code)
PY

if [ "${BENCH_EXTRACT:-0}" = 1 ] && [ -x "$BUILD/bench/bench_extract" ]; then
    echo "== Decoding and entry cutting"
    "$BUILD/bench/bench_extract" --benchmark_min_time=1
fi
