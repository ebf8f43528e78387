# Makes a bundle of a few thousand mixed entries, the same on every run (fixed
# seed): key=value application logs with Java stack traces, web access logs
# and syslog-style lines from the benchmark's line makers, plus a UTF-16LE
# service log with CRLF line ends. File times are fixed too.
set -e
python3 - <<'PY'
import os
import random
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.environ["TW_SOURCE_DIR"], "bench"))
from make_bundle import access_line, app_line, syslog_line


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
