#!/usr/bin/env python3
"""Writes a folder support bundle of realistic log lines for the benchmark.

    make_bundle.py FOLDER [SIZE_MB]     (default 300 MB)
    make_bundle.py --kvjava FILE [ENTRIES]   (default 1,000,000 entries)

The --kvjava form writes one .log file of key=value entries, some followed by
multi-line Java stack traces (about 125 bytes an entry on average).

The bundle holds application logs with key=value pairs, web access logs,
syslog-style text files and a few multi-line Java stack traces, split into
files of about 32 MiB in a few sub-folders, all taken by the built-in manifest
("*.log*" and "*.txt*" with the "auto" parser). The content is the same for the
same size (fixed random seed).
"""

import os
import random
import sys

FILE_BYTES = 32 * 1024 * 1024

USERS = ["alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"]
PATHS = ["/api/invoices", "/api/invoices/INV-10041/pay", "/api/customers/c-8812", "/static/app.js",
         "/static/style.css", "/login", "/api/search?q=tide&page=2", "/healthz"]
AGENTS = ["Mozilla/5.0 (X11; Linux x86_64)", "Mozilla/5.0 (Macintosh)", "curl/8.0.1", "kube-probe/1.29"]
LEVELS = ["INFO"] * 12 + ["WARN"] * 3 + ["ERROR", "DEBUG", "DEBUG"]
DAEMONS = ["systemd[1]", "kernel", "CRON[2231]", "sshd[912]", "dockerd[644]"]
MESSAGES = ["Started Billing service.", "Accepted publickey for deploy from 10.0.0.5 port 51234",
            "TCP: request_sock_TCP: Possible SYN flooding on port 443.", "(root) CMD (/usr/local/bin/rotate-logs)",
            "container 3f2a9c healthy", "Reached target Multi-User System."]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def app_line(rng, t):
    h, m, s = t // 3600 % 24, t // 60 % 60, t % 60
    level = rng.choice(LEVELS)
    line = ("2024-05-06 %02d:%02d:%02d.%03d level=%s thread=worker-%d invoice=INV-%05d customer=c-%04d "
            "amount=%d.%02d currency=EUR user=%s latency_ms=%d status=%s\n" %
            (h, m, s, rng.randrange(1000), level, rng.randrange(16), rng.randrange(100000), rng.randrange(10000),
             rng.randrange(500), rng.randrange(100), rng.choice(USERS), rng.randrange(900),
             rng.choice(["paid", "paid", "paid", "retry", "failed"])))
    if level == "ERROR" and rng.random() < 0.5:
        line += ("java.net.SocketTimeoutException: Read timed out\n"
                 "\tat com.example.pay.GatewayClient.charge(GatewayClient.java:88)\n"
                 "\tat com.example.billing.InvoiceJob.run(InvoiceJob.java:41)\n")
    return line


def access_line(rng, t):
    h, m, s = t // 3600 % 24, t // 60 % 60, t % 60
    return ('10.%d.%d.%d - %s [06/May/2024:%02d:%02d:%02d +0000] "%s %s HTTP/1.1" %d %d "-" "%s"\n' %
            (rng.randrange(256), rng.randrange(256), rng.randrange(256), rng.choice(USERS + ["-"] * 8), h, m, s,
             rng.choice(["GET", "GET", "GET", "POST"]), rng.choice(PATHS),
             rng.choice([200, 200, 200, 200, 304, 404, 500, 504]), rng.randrange(100000), rng.choice(AGENTS)))


def syslog_line(rng, t):
    h, m, s = t // 3600 % 24, t // 60 % 60, t % 60
    return "%s %2d %02d:%02d:%02d web-%d %s: %s\n" % (MONTHS[4], 6, h, m, s, rng.randrange(4),
                                                       rng.choice(DAEMONS), rng.choice(MESSAGES))


KINDS = [("app", "billing-%02d.log", app_line), ("web", "access-%02d.log", access_line),
         ("system", "messages-%02d.txt", syslog_line)]


JAVA_FRAMES = ["\tat com.example.pay.GatewayClient.charge(GatewayClient.java:88)\n",
               "\tat com.example.billing.InvoiceJob.run(InvoiceJob.java:41)\n",
               "\tat java.base/java.util.concurrent.ThreadPoolExecutor.runWorker(ThreadPoolExecutor.java:1136)\n",
               "\tat java.base/java.util.concurrent.ThreadPoolExecutor$Worker.run(ThreadPoolExecutor.java:635)\n",
               "\tat java.base/java.lang.Thread.run(Thread.java:833)\n"]


def kv_entry(rng, t):
    h, m, s = t // 3600 % 24, t // 60 % 60, t % 60
    level = rng.choice(LEVELS)
    line = ("2024-05-06 %02d:%02d:%02d.%03d level=%s thread=w-%d user=%s invoice=INV-%05d customer=c-%04d "
            "amount=%d.%02d ms=%d status=%s\n" %
            (h, m, s, rng.randrange(1000), level, rng.randrange(16), rng.choice(USERS), rng.randrange(100000),
             rng.randrange(10000), rng.randrange(500), rng.randrange(100), rng.randrange(900), rng.choice(["paid", "paid", "retry", "failed"])))
    if level == "ERROR" and rng.random() < 0.4:
        line += "java.net.SocketTimeoutException: Read timed out\n" + "".join(JAVA_FRAMES[:rng.randrange(2, 6)])
    return line


def write_kvjava(path, entries):
    rng = random.Random(20240507)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    size = 0
    t = 7 * 3600
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        chunk = []
        for i in range(entries):
            chunk.append(kv_entry(rng, t))
            t += rng.randrange(2)
            if len(chunk) >= 4096:
                text = "".join(chunk)
                size += len(text)
                f.write(text)
                chunk = []
        text = "".join(chunk)
        size += len(text)
        f.write(text)
    print("%s: %d entries, %.1f MiB" % (path, entries, size / 1048576.0))


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--kvjava":
        write_kvjava(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 1000000)
        return
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    total = int(float(sys.argv[2]) * 1024 * 1024) if len(sys.argv) > 2 else 300 * 1024 * 1024
    rng = random.Random(20240506)
    written = 0
    index = 0
    while written < total:
        sub, pattern, make = KINDS[index % len(KINDS)]
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
        path = os.path.join(folder, sub, pattern % (index // len(KINDS)))
        want = min(FILE_BYTES, total - written)
        size = 0
        t = 7 * 3600
        chunk = []
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            while size < want:
                line = make(rng, t)
                t += rng.randrange(2)
                chunk.append(line)
                size += len(line)
                if len(chunk) >= 4096:
                    f.write("".join(chunk))
                    chunk = []
            f.write("".join(chunk))
        written += size
        index += 1
    print("%s: %d files, %.1f MiB" % (folder, index, written / 1048576.0))


if __name__ == "__main__":
    main()
