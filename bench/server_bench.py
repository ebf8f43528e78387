#!/usr/bin/env python3
"""Throughput of the local ingestion server alone: sends the same gzip batch
of realistic events over one keep-alive connection as fast as it answers and
prints events/s and uncompressed MiB/s.
    python3 bench/server_bench.py [--count-only | --count-later] [--seconds N]"""
import argparse
import gzip
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.join(ROOT, "tools", "ingest-server", "ingest_server.py")


def make_batch(count):
    messages = []
    for i in range(count):
        text = ("2024-05-06 07:08:%02d.123 INFO  [worker-%d] billing.Invoice - invoice=INV-%06d "
                "customer=C%05d amount=%d.%02d currency=EUR user=u%03d latency_ms=%d status=PAID"
                % (i % 60, i % 8, i, i % 99991, i % 5000, i % 100, i % 997, i % 90))
        messages.append({"id": i + 1, "fields": [
            {"name": "bundle", "content": "bundle"},
            {"name": "filepath", "content": "app/billing-00.log"},
            {"name": "hostname", "content": "web-1"},
            {"name": "invoice", "startPosition": 60, "length": 10},
            {"name": "status", "startPosition": len(text) - 4, "length": 4}],
            "text": text, "timestamp": 1714979289000 + i})
    return json.dumps({"messages": messages}, separators=(",", ":")).encode()


def main():
    p = argparse.ArgumentParser()
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--count-only", action="store_true")
    mode.add_argument("--count-later", action="store_true")
    p.add_argument("--seconds", type=float, default=5.0)
    p.add_argument("--events", type=int, default=2000, help="events per batch")
    args = p.parse_args()
    body = make_batch(args.events)
    wire = gzip.compress(body, 1)
    with tempfile.TemporaryDirectory() as tmp:
        port_file = os.path.join(tmp, "port")
        mode = ["--count-only"] if args.count_only else ["--count-later"] if args.count_later else ["--no-store"]
        server = subprocess.Popen([sys.executable, SERVER, "--port-file", port_file, "--quiet"] + mode,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        try:
            # Ready once the port file appears; the bound is a safety net.
            deadline = time.monotonic() + 120
            while not (os.path.exists(port_file) and os.path.getsize(port_file)):
                if server.poll() is not None:
                    sys.exit("the server ended before it listened")
                if time.monotonic() > deadline:
                    sys.exit("the server did not listen within 120 s")
                time.sleep(0.05)
            port = int(open(port_file).read())
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            conn.connect()
            conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            headers = {"Content-Type": "application/json", "Content-Encoding": "gzip"}
            batches = 0
            start = time.monotonic()
            while time.monotonic() - start < args.seconds:
                conn.request("POST", "/api/v1/messages/ingest/bench", wire, headers)
                answer = conn.getresponse()
                data = json.loads(answer.read())
                # Without "ingested" the whole batch counts as taken.
                if answer.status != 200 or data.get("ingested", args.events) != args.events:
                    sys.exit("unexpected answer %d %r" % (answer.status, data))
                batches += 1
            elapsed = time.monotonic() - start
        finally:
            server.terminate()
            server.wait(10)
    print("mode             %s" % ("count-only" if args.count_only else
                                   "count-later" if args.count_later else "parse (storage off)"))
    print("batch            %d events, %d bytes, %d gzip bytes" % (args.events, len(body), len(wire)))
    print("batches          %d in %.1f s" % (batches, elapsed))
    print("event rate       %.0f events/s" % (batches * args.events / elapsed))
    print("body rate        %.1f MiB/s (uncompressed JSON)" % (batches * len(body) / 1048576.0 / elapsed))


if __name__ == "__main__":
    main()
