# Makes a bundle of a few thousand mixed entries, the same on every run (fixed
# seed): key=value application logs with Java stack traces, web access logs
# and syslog-style lines, as the benchmark generates them, plus a UTF-16LE
# service log with CRLF line ends. File times are fixed too.
set -e
python3 - <<'PY'
import os
import random

USERS = ["alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"]
PATHS = ["/api/invoices", "/api/invoices/INV-10041/pay", "/api/customers/c-8812", "/static/app.js",
         "/static/style.css", "/login", "/api/search?q=tide&page=2", "/healthz"]
AGENTS = ["Mozilla/5.0 (X11; Linux x86_64)", "Mozilla/5.0 (Macintosh)", "curl/8.0.1", "kube-probe/1.29"]
LEVELS = ["INFO"] * 12 + ["WARN"] * 3 + ["ERROR", "DEBUG", "DEBUG"]
DAEMONS = ["systemd[1]", "kernel", "CRON[2231]", "sshd[912]", "dockerd[644]"]
MESSAGES = ["Started Billing service.", "Accepted publickey for deploy from 10.0.0.5 port 51234",
            "TCP: request_sock_TCP: Possible SYN flooding on port 443.", "(root) CMD (/usr/local/bin/rotate-logs)",
            "container 3f2a9c healthy", "Reached target Multi-User System."]


def clock(t):
    return t // 3600 % 24, t // 60 % 60, t % 60


def app_line(rng, t):
    h, m, s = clock(t)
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
    h, m, s = clock(t)
    return ('10.%d.%d.%d - %s [06/May/2024:%02d:%02d:%02d +0000] "%s %s HTTP/1.1" %d %d "-" "%s"\n' %
            (rng.randrange(256), rng.randrange(256), rng.randrange(256), rng.choice(USERS + ["-"] * 8), h, m, s,
             rng.choice(["GET", "GET", "GET", "POST"]), rng.choice(PATHS),
             rng.choice([200, 200, 200, 200, 304, 404, 500, 504]), rng.randrange(100000), rng.choice(AGENTS)))


def syslog_line(rng, t):
    h, m, s = clock(t)
    return "May %2d %02d:%02d:%02d web-%d %s: %s\n" % (6, h, m, s, rng.randrange(4), rng.choice(DAEMONS),
                                                      rng.choice(MESSAGES))


def write(path, make, count, rng, encoding="utf-8", newline="\n", bom=b""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    t = 7 * 3600
    lines = []
    for _ in range(count):
        lines.append(make(rng, t))
        t += rng.randrange(2)
    text = "".join(lines).replace("\n", newline)
    with open(path, "wb") as f:
        f.write(bom + text.encode(encoding))


rng = random.Random(20240506)
write("bench/app/billing-00.log", app_line, 900, rng)
write("bench/app/billing-01.log", app_line, 600, rng)
write("bench/web/access-00.log", access_line, 800, rng)
write("bench/web/access-01.log.1", access_line, 400, rng)
write("bench/system/messages-00.txt", syslog_line, 700, rng)
write("bench/svc/service.log", app_line, 300, rng, "utf-16-le", "\r\n", b"\xff\xfe")
PY
find bench -type f -exec touch -d '2024-05-06 06:00:00 UTC' {} +
