#!/usr/bin/env python3
"""Runs the importer on the benchmark's bundle shapes and reports medians.

    bench_run.py IMPORTER DATA_FOLDER PORT SIZE_MB SHAPES RUNS [REPORT_FILE]

DATA_FOLDER keeps the generated bundles between runs (one folder per size);
a shape is made once and marked done. SHAPES is a comma list of:
    folder  the generator's folder bundle (files of about 32 MiB)
    file    the same bytes as one file
    files   the same bytes in 3,000 files (30 folders of 100)
    tgz     the folder bundle as a gzip-compressed tar archive
    zip     the folder bundle as a zip archive
    kvjava  one file of 1,000,000 key=value entries, some with Java stack
            traces (about 125 MiB whatever SIZE_MB; kept in DATA_FOLDER/kvjava)
An archive shape is measured only when the importer reads that kind of
archive (a small probe archive is tried first).

Each shape runs RUNS times against the server on 127.0.0.1:PORT; reported
are the median events/s, input MiB/s, wall time, peak RSS, CPU seconds per
million events and each thread's CPU seconds (sampled from
/proc/<pid>/task/*/stat while the importer runs; a thread's last sample is
taken as its total). CPU seconds are the figure to compare on a shared machine.

Beside each figure stands the server's own capacity on that run's batches:
the events it took per second of its request threads' time (the server's
"busy_s" counter, read before and after each run), and the share of the run
the server was busy. A run whose server was busy for most of it measured the
server, not the importer: the report says so.
"""

import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import urllib.request
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TICKS = os.sysconf("SC_CLK_TCK")
FILES_SHAPE_COUNT = 3000
FILES_PER_FOLDER = 100


def log(text):
    print(text, flush=True)


def folder_bytes(folder):
    total = 0
    for base, _, files in os.walk(folder):
        for name in files:
            total += os.path.getsize(os.path.join(base, name))
    return total


def sorted_files(folder):
    found = []
    for base, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            found.append(os.path.join(base, name))
    return found


def make_folder(target, size_mb):
    subprocess.check_call([sys.executable, os.path.join(HERE, "make_bundle.py"), target, str(size_mb)])


def make_kvjava(target):
    subprocess.check_call([sys.executable, os.path.join(HERE, "make_bundle.py"), "--kvjava",
                           os.path.join(target, "bundle.log")])


def make_file(source, target):
    os.makedirs(target)
    with open(os.path.join(target, "bundle.log"), "wb") as out:
        for path in sorted_files(source):
            with open(path, "rb") as f:
                shutil.copyfileobj(f, out, 1 << 20)


def make_files(source, target):
    """The same bytes cut at line ends into FILES_SHAPE_COUNT files."""
    total = folder_bytes(source)
    per_file = max(1, total // FILES_SHAPE_COUNT)
    index = 0
    out = None
    written = 0

    def open_next():
        nonlocal out, index, written
        if out:
            out.close()
        folder = os.path.join(target, "part-%02d" % (index // FILES_PER_FOLDER))
        os.makedirs(folder, exist_ok=True)
        out = open(os.path.join(folder, "chunk-%04d.log" % index), "wb")
        index += 1
        written = 0

    open_next()
    for path in sorted_files(source):
        with open(path, "rb") as f:
            for line in f:
                if written >= per_file and index < FILES_SHAPE_COUNT:
                    open_next()
                out.write(line)
                written += len(line)
    out.close()


def make_tgz(source, target):
    os.makedirs(target)
    with tarfile.open(os.path.join(target, "bundle.tgz"), "w:gz", compresslevel=6) as tar:
        tar.add(source, arcname="bundle")


def make_zip(source, target):
    os.makedirs(target)
    with zipfile.ZipFile(os.path.join(target, "bundle.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for path in sorted_files(source):
            z.write(path, os.path.join("bundle", os.path.relpath(path, source)))


def ensure(data, name, make):
    """The folder of a shape, made once; a marker tells it is complete."""
    target = os.path.join(data, name)
    marker = target + ".done"
    if not os.path.exists(marker):
        shutil.rmtree(target, ignore_errors=True)
        log("== Making the %s shape in %s" % (name, target))
        make(target)
        open(marker, "w").close()
    return target


def source_of(target):
    """What --source names for a shape's folder."""
    entries = os.listdir(target)
    if len(entries) == 1 and os.path.isfile(os.path.join(target, entries[0])):
        return os.path.join(target, entries[0])
    return target


class ThreadSampler(threading.Thread):
    """Samples the CPU ticks of each thread of a process until it ends."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.threads = {}  # tid -> (name, ticks)
        self.done = threading.Event()

    def run(self):
        task = "/proc/%d/task" % self.pid
        while not self.done.is_set():
            try:
                tids = os.listdir(task)
            except OSError:
                return
            for tid in tids:
                try:
                    with open("%s/%s/stat" % (task, tid)) as f:
                        stat = f.read()
                except OSError:
                    continue
                name = stat[stat.index("(") + 1:stat.rindex(")")]
                fields = stat[stat.rindex(")") + 2:].split()
                # Linux reports a zombie's threads without their own stat.
                if fields[0] == "Z":
                    continue
                self.threads[int(tid)] = (name, int(fields[11]) + int(fields[12]))
            time.sleep(0.02)

    def per_name(self):
        """CPU seconds by thread name; the main thread is "main"."""
        totals = {}
        for tid, (name, ticks) in self.threads.items():
            key = "main" if tid == self.pid else name
            totals[key] = totals.get(key, 0.0) + ticks / TICKS
        return totals


def with_rest(threads, cpu):
    """The thread figures plus "rest": the process's CPU after the last samples."""
    result = dict(threads)
    result["rest"] = max(0.0, cpu - sum(threads.values()))
    return result


# A run whose server was busy this share of its wall time was bound by it.
SERVER_BOUND_SHARE = 0.75


def server_stats(port):
    """The server's counters (kept bodies are counted first)."""
    with urllib.request.urlopen("http://127.0.0.1:%d/_control/stats" % port, timeout=600) as answer:
        return json.loads(answer.read())


def run_once(binary, source, port, workdir):
    logdir = os.path.join(workdir, "log")
    shutil.rmtree(logdir, ignore_errors=True)
    args = [binary, "--source", source, "--server", "127.0.0.1", "--port", str(port), "--no_ssl",
            "--logdir", logdir]
    out_path = os.path.join(workdir, "console.out")
    before = server_stats(port)
    start = time.monotonic()
    with open(out_path, "wb") as out:
        env = dict(os.environ)
        if os.environ.get("BENCH_PRELOAD"):
            env["LD_PRELOAD"] = os.environ["BENCH_PRELOAD"]
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env)
        sampler = ThreadSampler(proc.pid)
        sampler.start()
        # wait4 gives this child's own accounting (not the sum over children).
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
    elapsed = time.monotonic() - start
    sampler.done.set()
    sampler.join()
    after = server_stats(port)
    server_events = after["events"] - before["events"]
    server_busy = after.get("busy_s", 0.0) - before.get("busy_s", 0.0)
    console = open(out_path, encoding="utf-8", errors="replace").read()
    sent = re.search(r"Total number of sent log messages: (\d+)", console)
    return {
        "code": proc.returncode,
        "console": console,
        "events": int(sent.group(1)) if sent else 0,
        "wall": elapsed,
        "cpu": usage.ru_utime + usage.ru_stime,
        "rss_mib": usage.ru_maxrss / 1024.0,
        "threads": with_rest(sampler.per_name(), usage.ru_utime + usage.ru_stime),
        "server_events": server_events,
        "server_busy": server_busy,
    }


def probe_archive(binary, port, workdir, kind):
    """True when the importer reads this kind of archive."""
    folder = os.path.join(workdir, "probe-" + kind)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "src"))
    with open(os.path.join(folder, "src", "a.log"), "w") as f:
        f.write("2024-05-06 07:00:00 probe\n")
    (make_tgz if kind == "tgz" else make_zip)(os.path.join(folder, "src"), os.path.join(folder, "out"))
    result = run_once(binary, source_of(os.path.join(folder, "out")), port, folder)
    shutil.rmtree(folder, ignore_errors=True)
    return result["code"] == 0 and result["events"] == 1


def median(values):
    return statistics.median(values) if values else 0.0


def main():
    if len(sys.argv) < 7:
        sys.exit(__doc__)
    binary, data, port, size_mb = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    shapes = [s for s in sys.argv[5].split(",") if s]
    runs = int(sys.argv[6])
    report_file = sys.argv[7] if len(sys.argv) > 7 else None
    data_root = data
    data = os.path.join(data, "%sMB" % size_mb)
    os.makedirs(data, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="tw-bench-run-")

    def folder():
        return ensure(data, "folder", lambda t: make_folder(t, size_mb))

    makers = {
        "folder": lambda t: make_folder(t, size_mb),
        "file": lambda t: make_file(folder(), t),
        "files": lambda t: make_files(folder(), t),
        "tgz": lambda t: make_tgz(folder(), t),
        "zip": lambda t: make_zip(folder(), t),
        "kvjava": make_kvjava,
    }
    rows = []
    failed = False
    for shape in shapes:
        if shape not in makers:
            sys.exit("unknown shape: " + shape)
        if shape in ("tgz", "zip") and not probe_archive(binary, port, workdir, shape):
            log("== %s: skipped, the importer does not read this kind of archive" % shape)
            continue
        target = ensure(data_root if shape == "kvjava" else data, shape, makers[shape])
        source = source_of(target)
        # The shapes made from the folder bundle hold its bytes.
        input_bytes = folder_bytes(target if shape == "kvjava" else folder())
        results = []
        for n in range(runs):
            r = run_once(binary, source, port, workdir)
            if r["code"] != 0:
                failed = True
                log("== %s run %d ended with exit code %d:\n%s" % (shape, n + 1, r["code"], r["console"][-2000:]))
            threads = ", ".join("%s %.2f" % kv for kv in sorted(r["threads"].items(), key=lambda kv: -kv[1]))
            if r["server_events"] != r["events"]:
                log("== %s run %d: the server counted %d events, the importer sent %d" %
                    (shape, n + 1, r["server_events"], r["events"]))
            log("   %-6s run %d: %d events, %.2f s, %.2f CPU-s, %.1f MiB RSS; server busy %.2f s; threads: %s" %
                (shape, n + 1, r["events"], r["wall"], r["cpu"], r["rss_mib"], r["server_busy"], threads))
            results.append(r)
        events = results[0]["events"]
        names = sorted({name for r in results for name in r["threads"]})
        row = {
            "shape": shape,
            "input_mib": input_bytes / 1048576.0,
            "events": events,
            "events_s": median([r["events"] / r["wall"] for r in results]),
            "mib_s": median([input_bytes / 1048576.0 / r["wall"] for r in results]),
            "wall": median([r["wall"] for r in results]),
            "cpu": median([r["cpu"] for r in results]),
            "cpu_per_m": median([r["cpu"] / max(r["events"], 1) * 1e6 for r in results]),
            "rss": median([r["rss_mib"] for r in results]),
            "threads": {name: median([r["threads"].get(name, 0.0) for r in results]) for name in names},
            "server_events_s": median([r["events"] / r["server_busy"] for r in results if r["server_busy"] > 0]),
            "server_share": median([r["server_busy"] / r["wall"] for r in results]),
        }
        rows.append(row)

    shutil.rmtree(workdir, ignore_errors=True)
    lines = ["", "Medians of %d runs" % runs,
             "%-6s %8s %10s %10s %11s %6s %8s %7s %7s %10s %8s  %s" % (
                 "shape", "in MiB", "events", "events/s", "srv ev/s", "srv %", "MiB/s", "wall s", "CPU s", "CPU-s/M",
                 "RSS MiB", "thread CPU s")]
    bound = []
    for row in rows:
        threads = ", ".join("%s %.2f" % kv for kv in sorted(row["threads"].items(), key=lambda kv: -kv[1]))
        lines.append("%-6s %8.1f %10d %10.0f %11.0f %6.0f %8.1f %7.2f %7.2f %10.2f %8.1f  %s" %
                     (row["shape"], row["input_mib"], row["events"], row["events_s"], row["server_events_s"],
                      100 * row["server_share"], row["mib_s"], row["wall"], row["cpu"], row["cpu_per_m"], row["rss"],
                      threads))
        if row["server_share"] >= SERVER_BOUND_SHARE:
            bound.append(row["shape"])
    lines.append("srv ev/s: the server's capacity on these batches (events per second of its request threads); "
                 "srv %: its busy share of the run.")
    if bound:
        lines.append("The server was the bound (busy %d%% or more of the run) on: %s; their events/s measure the "
                     "server." % (100 * SERVER_BOUND_SHARE, ", ".join(bound)))
    else:
        lines.append("The server was the bound on no shape.")
    report = "\n".join(lines)
    log(report)
    if report_file:
        with open(report_file, "w") as f:
            f.write(report + "\n")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
