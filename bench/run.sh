#!/usr/bin/env bash
# End-to-end benchmark: generates a folder bundle of realistic log lines, packs
# the same files as a .zip and a .tgz, runs the importer on each form with the
# built-in manifest against the local ingestion server (plain HTTP, storage
# off) and prints, per form, the median over the runs of the wall time, input
# MiB/s, events/s and the importer's peak resident memory, and each archive
# form's time relative to the folder's.
#   bash bench/run.sh [build folder] [size in MB]      (make bench; default 300 MB)
# BENCH_RUNS runs per form (default 3); BENCH_FORMS the forms to run (default
# "folder zip tgz"); BENCH_KEEP=1 keeps the generated bundle in the temporary
# folder it names; BENCH_EXTRACT=1 also runs the decoding/entry-cutting micro
# benchmark.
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
FORMS=${BENCH_FORMS:-folder zip tgz}
for form in $FORMS; do
    case "$form" in
    folder) ;;
    zip) echo "== Packing bundle.zip"; (cd "$TMP" && zip -q -r bundle.zip bundle) ;;
    tgz) echo "== Packing bundle.tgz"; tar -C "$TMP" -czf "$TMP/bundle.tgz" bundle ;;
    *) echo "Unknown form: $form"; exit 1 ;;
    esac
done

if ! tw_start_server --count-only --quiet; then
    echo "The ingestion server did not listen within 10 s:"
    cat "$TMP/server.out"
    exit 1
fi

echo "== Importing with the built-in manifest (server on 127.0.0.1:$PORT, storage off)"
# Runs the importer BENCH_RUNS times per form and reports the medians. The wall
# time is measured around the child; its peak RSS is the kernel's accounting of
# that child (what /usr/bin/time -v shows).
python3 - "$BIN" "$TMP" "$PORT" "$INPUT_BYTES" "${BENCH_RUNS:-3}" $FORMS <<'PY'
import os, re, statistics, subprocess, sys, time
binary, tmp, port, input_bytes, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
forms = sys.argv[6:]
sources = {"folder": tmp + "/bundle", "zip": tmp + "/bundle.zip", "tgz": tmp + "/bundle.tgz"}

def run_once(source):
    args = [binary, "--source", source, "--server", "127.0.0.1", "--port", port, "--no_ssl",
            "--logdir", tmp + "/log"]
    start = time.monotonic()
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = proc.stdout.read().decode("utf-8", "replace")
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    sent = re.search(r"Total number of sent log messages: (\d+)", out)
    summary = [l for l in out.splitlines() if not l.startswith("Extracting log entries from ")]
    return elapsed, int(sent.group(1)) if sent else 0, usage.ru_maxrss / 1024.0, proc.returncode, summary

results = {}
failed = False
for form in forms:
    times, peaks = [], []
    for i in range(runs):
        elapsed, events, peak, code, summary = run_once(sources[form])
        print("%-6s run %d: %.2f s, exit code %d, %d events" % (form, i + 1, elapsed, code, events))
        if code != 0:
            print("\n".join(summary))
            failed = True
        times.append(elapsed)
        peaks.append(peak)
    results[form] = (statistics.median(times), events, statistics.median(peaks))

print()
print("%-6s %12s %10s %12s %14s %10s %9s" % ("form", "median time", "input", "input rate", "event rate",
                                              "peak RSS", "x folder"))
base = results.get("folder", (None,))[0]
for form in forms:
    t, events, peak = results[form]
    ratio = "%.2f" % (t / base) if base else "-"
    print("%-6s %10.2f s %6.1f MiB %7.1f MiB/s %8.0f ev/s %6.1f MiB %9s" %
          (form, t, input_bytes / 1048576.0, input_bytes / 1048576.0 / t, events / t, peak, ratio))
sys.exit(1 if failed else 0)
PY

if [ "${BENCH_EXTRACT:-0}" = 1 ] && [ -x "$BUILD/bench/bench_extract" ]; then
    echo "== Decoding and entry cutting"
    "$BUILD/bench/bench_extract" --benchmark_min_time=1
fi
