#!/usr/bin/env bash
# End-to-end benchmark: generates a folder bundle of realistic log lines and
# its .tgz and .zip forms, runs the importer on each with the built-in manifest
# against the local ingestion server (plain HTTP, storage off) and prints, per
# form, the median wall time, input MiB/s, events/s and the importer's peak
# resident memory, then each archive form's ratio to the folder's median times.
#   bash bench/run.sh [build folder] [size in MB]      (make bench; default 300 MB)
# BENCH_RUNS runs per form (default 3); BENCH_FORMS the forms (default "folder tgz zip").
# BENCH_KEEP=1 keeps the generated bundle in the temporary folder it names;
# BENCH_EXTRACT=1 also runs the decoding/entry-cutting micro benchmark,
# BENCH_PARSERS=1 the per-parser one (bench_parsers.cpp, one core).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SIZE_MB=${2:-300}
RUNS=${BENCH_RUNS:-3}
FORMS=${BENCH_FORMS:-folder tgz zip}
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

if [[ " $FORMS " == *" tgz "* ]]; then
    echo "== Packing the bundle as bundle.tgz (GNU tar and gzip)"
    tar -C "$TMP" -czf "$TMP/bundle.tgz" bundle
fi
if [[ " $FORMS " == *" zip "* ]]; then
    echo "== Packing the bundle as bundle.zip (Info-ZIP zip, deflated)"
    (cd "$TMP" && zip -q -r bundle.zip bundle)
fi

echo "== Importing with the built-in manifest (server on 127.0.0.1:$PORT, storage off), $RUNS runs per form"
# Runs the importer RUNS times per form, measures the wall time and reads each
# run's peak RSS from the kernel's accounting of the waited-for child (what
# /usr/bin/time -v shows); prints the median and each archive form's ratio to
# the folder's.
python3 - "$BIN" "$TMP" "$PORT" "$INPUT_BYTES" "$RUNS" $FORMS <<'PY'
import os, re, statistics, subprocess, sys, time
binary, tmp, port, input_bytes, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
sources = {"folder": tmp + "/bundle", "tgz": tmp + "/bundle.tgz", "zip": tmp + "/bundle.zip"}
medians = {}
worst = 0
for form in sys.argv[6:]:
    times, cpus, peaks, events = [], [], [], set()
    for run in range(runs):
        args = [binary, "--source", sources[form], "--server", "127.0.0.1", "--port", port, "--no_ssl",
                "--logdir", tmp + "/log"]
        start = time.monotonic()
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = proc.stdout.read().decode("utf-8", "replace")
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.monotonic() - start
        code = os.waitstatus_to_exitcode(status)
        worst = worst or code
        if run == 0:
            print("-- %s: %s" % (form, sources[form]))
            print("\n".join(l for l in out.splitlines() if not l.startswith("Extracting log entries from ")))
        sent = re.search(r"Total number of sent log messages: (\d+)", out)
        events.add(int(sent.group(1)) if sent else 0)
        times.append(elapsed)
        cpus.append(usage.ru_utime + usage.ru_stime)
        peaks.append(usage.ru_maxrss)
        print("   run %d: exit code %d, %.2f s, CPU %.2f s" % (run + 1, code, elapsed, cpus[-1]))
    median = statistics.median(times)
    medians[form] = (median, statistics.median(cpus))
    print()
    print("form             %s" % form)
    print("input            %.1f MiB (uncompressed)" % (input_bytes / 1048576.0))
    print("events sent      %s" % ", ".join(str(e) for e in sorted(events)))
    print("wall time        median %.2f s (min %.2f, max %.2f, %d runs)" % (median, min(times), max(times), runs))
    print("CPU time         median %.2f s (user and system, all threads)" % statistics.median(cpus))
    print("input rate       %.1f MiB/s" % (input_bytes / 1048576.0 / median))
    print("event rate       %.0f events/s" % (max(events) / median))
    print("peak RSS         %.1f MiB" % (max(peaks) / 1024.0))
    print()
for form in ("tgz", "zip"):
    if "folder" in medians and form in medians:
        print("%s / folder     %.2f (median wall times), %.2f (median CPU times)" %
              (form, medians[form][0] / medians["folder"][0], medians[form][1] / medians["folder"][1]))
sys.exit(worst)
PY

if [ "${BENCH_EXTRACT:-0}" = 1 ] && [ -x "$BUILD/bench/bench_extract" ]; then
    echo "== Decoding and entry cutting"
    "$BUILD/bench/bench_extract" --benchmark_min_time=1
fi

if [ "${BENCH_PARSERS:-0}" = 1 ] && [ -x "$BUILD/bench/bench_parsers" ]; then
    echo "== Parsers, one core"
    taskset -c 0 "$BUILD/bench/bench_parsers" --benchmark_min_time=1
fi
