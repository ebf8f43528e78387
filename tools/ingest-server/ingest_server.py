#!/usr/bin/env python3
"""Local log-ingestion server for tests and demos of tidewarden-importer.

Python 3 standard library only. Speaks HTTP/1.1 with keep-alive, optionally over
TLS, serves many connections at once and binds the loopback address only.

API
  POST /api/v1/sessions                 login; body (gzip or plain) must be
        {"username":..,"password":..,"provider":"LocalOrActiveDirectory"}
        in this member order, without X-tw-* headers. A known user gets
        200 {"userId":..,"sessionId":..,"apiKey":..,"ttl":3600}; an unknown one
        401 {"errorMessage":"Invalid credentials"}.
  POST /api/v1/messages/ingest/<agent>  one batch {"messages":[..]} or
        {"timestampValidation":false,"messages":[..]}. Signed requests carry
        X-tw-session-id / X-tw-hmac / X-tw-timestamp; the session must be the
        one the last login answer handed out (as a client reads that answer)
        and X-tw-hmac = Base64(HMAC-SHA1(apiKey, "POST"+path+timestamp+body)).
        Answer: 200 {"status":"ok","ingested":<number of messages>}; 401 for a
        bad or missing signature (see --auth), 400 for a malformed body, 413 when
        the uncompressed body is longer than --max-body.
  GET  /api/v1/agent/packages/info/<agent>?os=..&osVersion=..&osBitness=32|64
        [&version=..]   update information: 200 {"versionInfo":{"verMajor":..,
        "verMinor":..,"verRevision":..,"verBuildNumber":..,"fileName":..,
        "downloadPath":..}} for the --package file (numbers from
        --package-version), 404 without a package.
  PUT  /api/v1/agent/status/<agent>     status report; body (gzip or plain)
        {"stats_as_of":..,"sent_events":..,"dropped_events":..,"event_rate":..,
        "os":..,"version":..,"ip":..,"fqdn":..[,"config_hash":..][,"packageType":..]}
        in this member order. Answer: 200 {"hint":"none","availableVersion":
        <--package-version, "" without a package>,"forced":"false"}.
  GET  /api/v1/agent/packages/download/<name>   the --package file, with
        "Content-Disposition: attachment; filename="<name>"" (404 otherwise).
  These three are signed like ingestion (same --auth rules; a bad signature
  gets 401) and answer 400 when the request breaks the format above.
  Every other path: 404.

Output
  --output FILE        every event of an accepted batch as one JSON line
                       (no --output, or --no-store: storage off)
  --count-only         storage off; a batch whose body is {"messages":[...]}
                       (with "timestampValidation":false first, or not) is
                       counted by its events' leading {"id": without parsing
                       the events: fast enough for benchmarks
  --count-later        storage off; an ingest request is answered at once,
                       {"status":"ok"} without "ingested", its body kept as
                       received; the kept bodies are inflated and counted as
                       --count-only does when the stats are asked for (or the
                       server stops), so the server costs a benchmark only
                       the reading of each request. Meant for benchmarks:
                       scripts and signatures are not applied to ingestion.
  --request-log FILE   one JSON line per request ("event":"request": n, conn, t
                       (monotonic s), method, path, headers, body_len, gzip,
                       body (first --log-body-max bytes, text), kind, count,
                       ids, auth (ok|unsigned|error text), status, action,
                       problems), per connection ("event":"connection"/"close"/
                       "tls_error"/"plain_http") and per control request ("event":"control").
                       A line is written before the answer is sent.
  stdout               one summary line per batch and per login.
  The request log holds request bodies (login passwords included) and headers
  (session ids, signatures): keep it out of checks that grep for secrets.

TLS
  --tls-cert/--tls-key enable TLS 1.2 and 1.3 (--tls-min/--tls-max). The server
  runs at OpenSSL security level 0 so that it can present weak test
  certificates; the client decides what it accepts.

Scripting
  A script is a JSON object
      {"actions": [ACTION, ...], "default": ACTION, "max_body": N}
  (a bare list stands for "actions"). For each request the first action in the
  list whose "match" fits is used and consumed; when none fits, "default"
  (normal processing unless given) answers. Control requests never consume one.
  ACTION keys:
      match     "any" (default) | "login" | "ingest" | "update" | "status" |
                "download" | "other"
      action    "ok"    normal processing (the default without status/body/json)
                "reply" answer with status/body/json/headers as given
                "close" close the connection without any reply
                "hang"  never answer; hold until the client closes or the
                        server stops
      status    HTTP status of a "reply" (default 200)
      body      raw answer body text (may be "" for an empty answer)
      json      any JSON value sent as the answer body
      headers   {"Name": "value", ...} added to the answer (also for "ok")
      retry_after  value of a Retry-After header
      deprecated   true -> "Orvane-TW-API-Status: DEPRECATED" (a string: that value)
      warning   value of a Warning header
      ingested  for "ok" ingest answers: the "ingested" value to send
                (null leaves the member out)
      store     for "reply": store the batch's events anyway (default false)
      delay_ms  wait this long before acting
      repeat    use the action this many times (default 1, -1 = for ever)
      plain_connections  on a TLS port: the next N new connections after this
                action get a plain-HTTP 400 answer instead of a handshake (a
                proxy answering wrongly); each is logged as "plain_http"
  The script comes from --script FILE at start, and can be replaced at run time
  through the control endpoint on the same port (and TLS setting):
      POST /_control/script   body: a script; {"append": true, ...} appends the
                              actions instead of replacing them
      POST /_control/reset    forget the script (default: normal processing)
      POST /_control/config   {"max_body": N|null, "store": bool}
      POST /_control/tls      {"cert": PATH, "key": PATH}: certificate for new
                              connections
      GET  /_control/stats    counters as JSON
  A control request answers 200 {"status":"ok"} (stats: the counters).

Port
  --port 0 picks a free loopback port; --port-file FILE receives it (written
  atomically once the server listens). SIGTERM or SIGINT stops the server
  cleanly: hanging requests end, open connections are closed, files flushed.
"""

import argparse
import base64
import ctypes
import gzip
import hashlib
import hmac
import io
import json
import os
import secrets
import select
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, HTTPServer

LOGIN_PATH = "/api/v1/sessions"
INGEST_PREFIX = "/api/v1/messages/ingest/"
UPDATE_PREFIX = "/api/v1/agent/packages/info/"
STATUS_PREFIX = "/api/v1/agent/status/"
DOWNLOAD_PREFIX = "/api/v1/agent/packages/download/"
MATCH_KINDS = ("any", "login", "ingest", "update", "status", "download", "other")
CONTROL_PREFIX = "/_control/"
MAX_WIRE_BODY = 256 * 1024 * 1024
MAX_PLAIN_BODY = 512 * 1024 * 1024

REASONS = {
    200: "OK", 201: "Created", 202: "Accepted", 204: "No Content",
    301: "Moved Permanently", 302: "Found", 304: "Not Modified",
    400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
    405: "Method Not Allowed", 408: "Request Timeout", 411: "Length Required",
    413: "Request Entity Too Large", 429: "Too Many Requests",
    500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable",
    504: "Gateway Timeout",
}


_local = threading.local()


class BadRequest(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


class Script:
    """Per-request answers, consumed in order."""

    def __init__(self):
        self._lock = threading.Lock()
        self._actions = []
        self._default = {"action": "ok"}

    def load(self, script_doc, append=False):
        if isinstance(script_doc, list):
            script_doc = {"actions": script_doc}
        if not isinstance(script_doc, dict):
            raise ValueError("a script is a JSON object or a list of actions")
        actions = script_doc.get("actions", [])
        if not isinstance(actions, list) or not all(isinstance(a, dict) for a in actions):
            raise ValueError("\"actions\" must be a list of objects")
        for a in actions:
            if a.get("match", "any") not in MATCH_KINDS:
                raise ValueError("bad match: %r" % a.get("match"))
        with self._lock:
            if append:
                self._actions.extend(dict(a) for a in actions)
            else:
                self._actions = [dict(a) for a in actions]
            if "default" in script_doc:
                if not isinstance(script_doc["default"], dict):
                    raise ValueError("\"default\" must be an object")
                self._default = dict(script_doc["default"])
            elif not append:
                self._default = {"action": "ok"}

    def reset(self):
        with self._lock:
            self._actions = []
            self._default = {"action": "ok"}

    def next(self, kind):
        with self._lock:
            for i, a in enumerate(self._actions):
                if a.get("match", "any") in ("any", kind):
                    repeat = a.get("repeat", 1)
                    if repeat == 1 or repeat == 0:
                        del self._actions[i]
                    elif repeat > 1:
                        a["repeat"] = repeat - 1
                    return dict(a)
            return dict(self._default)


class State:
    """Everything the handler threads share."""

    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.log_lock = threading.Lock()
        self.store_lock = threading.Lock()
        self.out_lock = threading.Lock()
        self.stop = threading.Event()
        self.script = Script()
        self.users = {}
        self.max_body = args.max_body
        self.store = bool(args.output) and not args.no_store and not args.count_only and not args.count_later
        # --count-later: bodies received and not yet counted (wire bytes, gzip flag).
        self.uncounted = []
        self.output = open(args.output, "a", encoding="utf-8") if args.output else None
        self.request_log = open(args.request_log, "a", encoding="utf-8") if args.request_log else None
        # The session as a client that read the last login answer holds it.
        self.session_id = None
        self.api_key = ""
        self.session_counter = 0
        self.request_counter = 0
        self.conn_counter = 0
        self.batch_counter = 0
        # busy_s: time request threads spent on ingest requests, from the
        # request line read (its head still to parse) to the answer sent:
        # the server's share of a run.
        self.stats = {"requests": 0, "logins": 0, "batches": 0, "events": 0,
                      "events_accepted": 0, "connections": 0, "bytes": 0, "busy_s": 0.0}
        self.ssl_context = None
        self.connections = set()
        # New TLS connections still to be answered in plain HTTP.
        self.plain_connections = 0

    def next_request_number(self):
        with self.lock:
            self.request_counter += 1
            self.stats["requests"] += 1
            return self.request_counter

    def log(self, record):
        if self.request_log is None:
            return
        line = compact(record)
        with self.log_lock:
            self.request_log.write(line + "\n")
            self.request_log.flush()

    def say(self, text):
        with self.out_lock:
            sys.stdout.write(text + "\n")
            sys.stdout.flush()

    def store_events(self, messages):
        if not self.store or self.output is None:
            return
        text = "".join(compact(m) + "\n" for m in messages)
        with self.store_lock:
            self.output.write(text)
            self.output.flush()

    def take_login_answer(self, body_bytes):
        """Mirror how the importer reads a 200 login answer: userId, sessionId,
        apiKey (optional), ttl, each value kept as soon as it is read."""
        try:
            doc = json.loads(body_bytes.decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            return
        if not isinstance(doc, dict) or not isinstance(doc.get("userId"), str):
            return
        sid = doc.get("sessionId")
        if not isinstance(sid, str):
            return
        with self.lock:
            self.session_id = sid
            if "apiKey" in doc:
                if not isinstance(doc["apiKey"], str):
                    return
                self.api_key = doc["apiKey"]

    def close(self):
        with self.store_lock:
            if self.output:
                self.output.flush()
                self.output.close()
                self.output = None
        with self.log_lock:
            if self.request_log:
                self.request_log.flush()
                self.request_log.close()
                self.request_log = None


def make_ssl_context(args, cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    versions = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}
    ctx.minimum_version = versions[args.tls_min]
    ctx.maximum_version = versions[args.tls_max]
    # A stand-in serves whatever certificate a test hands it, weak ones included.
    ctx.set_ciphers("ALL:@SECLEVEL=0")
    ctx.load_cert_chain(cert, key)
    return ctx


GUNZIP_STEP = 65536

BATCH_HEADS = (b'{"messages":[', b'{"timestampValidation":false,"messages":[')


def count_only_batch(body):
    """A stand-in for the parsed batch whose messages are only counted, or
    None when the body is not in the importer's compact form. Every event
    object starts with {"id": and quotes inside strings are escaped, so the
    marker cannot occur elsewhere."""
    for head in BATCH_HEADS:
        if body.startswith(head) and body.endswith(b"]}"):
            doc = {"messages": [None] * body.count(b'{"id":')}
            if head != BATCH_HEADS[0]:
                doc = {"timestampValidation": False, "messages": doc["messages"]}
            return doc
    return None


def count_kept(state):
    """Counts the bodies --count-later kept (call with state.lock free)."""
    with state.lock:
        kept, state.uncounted = state.uncounted, []
    events = 0
    body_bytes = 0
    for wire, gz in kept:
        body = gunzip(wire) if gz else wire
        doc = count_only_batch(body)
        events += len(doc["messages"]) if doc else 0
        body_bytes += len(body)
    with state.lock:
        state.stats["events"] += events
        state.stats["events_accepted"] += events
        state.stats["bytes"] += body_bytes


def gunzip(data):
    # Small steps: one call with a huge output limit makes CPython grow and
    # release large buffers per body, which costs more than inflating.
    d = zlib.decompressobj(16 + zlib.MAX_WBITS)
    out = []
    size = 0
    while True:
        chunk = d.decompress(data, min(GUNZIP_STEP, MAX_PLAIN_BODY - size + 1))
        size += len(chunk)
        out.append(chunk)
        if size > MAX_PLAIN_BODY:
            raise BadRequest(413, "decompressed body too large")
        data = d.unconsumed_tail
        if d.eof:
            rest = d.unused_data
            if not rest:
                break
            d = zlib.decompressobj(16 + zlib.MAX_WBITS)  # next gzip member
            data = rest
        elif not data and not chunk:
            raise BadRequest(400, "truncated gzip body")
    return b"".join(out)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tw-ingest-server"
    sys_version = ""

    # --- plumbing -----------------------------------------------------------

    def setup(self):
        self.conn_id = getattr(_local, "conn_id", 0)
        self.timeout = self.server.state.args.idle_timeout
        super().setup()

    def log_message(self, fmt, *args):  # keep stderr quiet
        pass

    def parse_request(self):
        # The request line has arrived: the request's own time starts here.
        self.request_started = time.monotonic()
        return super().parse_request()

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, socket.timeout, OSError):
            self.close_connection = True

    def send_answer(self, status, body=b"", headers=None, content_type="application/json"):
        lines = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status"))]
        if body or status not in (204, 304):
            lines.append("Content-Type: " + content_type)
        lines.append("Content-Length: %d" % len(body))
        for name, value in (headers or {}).items():
            lines.append("%s: %s" % (name, value))
        if self.close_connection:
            lines.append("Connection: close")
        data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body
        self.wfile.write(data)
        self.wfile.flush()

    def read_body(self):
        te = self.headers.get("Transfer-Encoding", "")
        if te.lower() == "chunked":
            parts = []
            total = 0
            while True:
                line = self.rfile.readline(1024)
                if not line:
                    raise BadRequest(400, "truncated chunked body")
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                total += size
                if total > MAX_WIRE_BODY:
                    raise BadRequest(413, "body too large")
                parts.append(self.rfile.read(size))
                self.rfile.readline(8)
            return b"".join(parts)
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        try:
            n = int(length)
        except ValueError:
            raise BadRequest(400, "bad Content-Length")
        if n < 0:
            raise BadRequest(400, "bad Content-Length")
        if n > MAX_WIRE_BODY:
            self.close_connection = True
            raise BadRequest(413, "body too large")
        data = self.rfile.read(n)
        if len(data) != n:
            raise BadRequest(400, "truncated body")
        return data

    def wait_for_client_close(self):
        """Hold the request without answering until the client goes away or
        the server stops."""
        sock = self.connection
        state = self.server.state
        while not state.stop.is_set():
            try:
                readable, _, _ = select.select([sock], [], [], 0.1)
            except (OSError, ValueError):
                break
            if not readable:
                continue
            try:
                sock.settimeout(0.1)
                if not sock.recv(4096):
                    break
            except (ssl.SSLWantReadError, socket.timeout):
                continue
            except OSError:
                break
        self.close_connection = True

    def drop_connection(self):
        self.close_connection = True
        try:
            self.wfile.flush()
        except OSError:
            pass
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # --- requests -------------------------------------------------------------

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def do_PUT(self):
        self.serve()

    def serve(self):
        state = self.server.state
        path = self.path
        if path.startswith(CONTROL_PREFIX):
            return self.serve_control(path)
        n = state.next_request_number()
        record = {"event": "request", "n": n, "conn": self.conn_id,
                  "t": round(time.monotonic(), 6), "method": self.command,
                  "path": path, "headers": {k: v for k, v in self.headers.items()}}
        if path == LOGIN_PATH:
            kind = "login"
        elif path.startswith(INGEST_PREFIX):
            kind = "ingest"
        elif path.startswith(UPDATE_PREFIX):
            kind = "update"
        elif path.startswith(STATUS_PREFIX):
            kind = "status"
        elif path.startswith(DOWNLOAD_PREFIX):
            kind = "download"
        else:
            kind = "other"
        record["kind"] = kind
        gz = self.headers.get("Content-Encoding", "").lower() == "gzip"
        record["gzip"] = gz
        if kind == "ingest":
            started = getattr(self, "request_started", time.monotonic())
            try:
                return self.serve_ingest(record, gz)
            finally:
                with state.lock:
                    state.stats["busy_s"] += time.monotonic() - started
        return self.serve_request(record, gz)

    def serve_ingest(self, record, gz):
        state = self.server.state
        if not state.args.count_later:
            return self.serve_request(record, gz)
        try:
            wire = self.read_body()
        except BadRequest as e:
            self.close_connection = True
            return self.send_answer(e.status, compact({"errorMessage": e.text}).encode())
        with state.lock:
            state.uncounted.append((wire, gz))
            state.stats["batches"] += 1
        self.send_answer(200, b'{"status":"ok"}')

    def serve_request(self, record, gz):
        state = self.server.state
        path = self.path
        kind = record["kind"]
        try:
            wire = self.read_body()
            record["wire_len"] = len(wire)
            body = gunzip(wire) if (gz and wire) else wire
        except BadRequest as e:
            self.close_connection = True
            record.update(status=e.status, action="error", error=e.text)
            state.log(record)
            return self.send_answer(e.status, compact({"errorMessage": e.text}).encode())
        except (ValueError, zlib.error) as e:
            self.close_connection = True
            record.update(status=400, action="error", error="bad body: %s" % e)
            state.log(record)
            return self.send_answer(400, compact({"errorMessage": "bad body"}).encode())
        with state.lock:
            state.stats["bytes"] += len(body)
        record["body_len"] = len(body)
        limit = state.args.log_body_max
        if limit > 0:
            record["body"] = body[:limit].decode("utf-8", "replace")

        action = state.script.next(kind)
        plain = action.get("plain_connections", 0)
        if isinstance(plain, int) and plain > 0:
            with state.lock:
                state.plain_connections += plain
        delay = action.get("delay_ms", 0)
        if delay:
            state.stop.wait(delay / 1000.0)
        mode = action.get("action")
        if mode is None:
            mode = "reply" if any(k in action for k in ("status", "body", "json")) else "ok"
        record["action"] = mode

        headers = {}
        for name, value in (action.get("headers") or {}).items():
            headers[str(name)] = str(value)
        if "retry_after" in action:
            headers["Retry-After"] = str(action["retry_after"])
        dep = action.get("deprecated")
        if dep:
            headers["Orvane-TW-API-Status"] = dep if isinstance(dep, str) else "DEPRECATED"
        if "warning" in action:
            headers["Warning"] = str(action["warning"])

        if kind == "ingest":
            self.handle_ingest(record, body, action, mode, headers)
        elif kind == "login":
            self.handle_login(record, body, action, mode, headers)
        elif kind in ("update", "status", "download"):
            self.handle_agent(kind, record, body, action, mode, headers)
        else:
            if mode == "ok":
                record["status"] = 404
                state.log(record)
                self.send_answer(404, compact({"errorMessage": "Not found"}).encode(), headers)
            else:
                self.finish_scripted(record, action, mode, headers)

    def finish_scripted(self, record, action, mode, headers, on_reply=None):
        """Answers of the kinds "reply", "close" and "hang"."""
        state = self.server.state
        if mode == "close":
            record["status"] = 0
            if on_reply:
                on_reply(0, None)
            state.log(record)
            return self.drop_connection()
        if mode == "hang":
            record["status"] = 0
            if on_reply:
                on_reply(0, None)
            state.log(record)
            self.wait_for_client_close()
            return self.drop_connection()
        if mode != "reply":
            record.update(status=500, error="unknown action %r" % mode)
            state.log(record)
            return self.send_answer(500, compact({"errorMessage": "bad script action"}).encode())
        status = int(action.get("status", 200))
        if "json" in action:
            body = compact(action["json"]).encode("utf-8")
        else:
            body = str(action.get("body", "")).encode("utf-8")
        record["status"] = status
        if on_reply:
            on_reply(status, body)
        state.log(record)
        self.send_answer(status, body, headers)

    # --- login ----------------------------------------------------------------

    def handle_login(self, record, body, action, mode, headers):
        state = self.server.state
        problems = []
        if self.command != "POST":
            problems.append("login must be POST")
        if any(k.lower().startswith("x-tw-") for k in self.headers.keys()):
            problems.append("login request carries X-tw-* headers")
        user = password = None
        try:
            doc = json.loads(body.decode("utf-8"))
            if not isinstance(doc, dict):
                raise ValueError("not an object")
            if list(doc.keys()) != ["username", "password", "provider"]:
                problems.append("login members %s, expected username,password,provider" % list(doc.keys()))
            if doc.get("provider") != "LocalOrActiveDirectory":
                problems.append("provider %r" % doc.get("provider"))
            user, password = doc.get("username"), doc.get("password")
        except (ValueError, UnicodeDecodeError) as e:
            problems.append("login body is not JSON: %s" % e)
        if problems:
            record["problems"] = problems
        record["user"] = user if isinstance(user, str) else None
        with state.lock:
            state.stats["logins"] += 1

        def taken(status, answer):
            if status == 200 and answer is not None:
                state.take_login_answer(answer)
            state.say("login user=%s -> %d (%s)" % (record["user"], status, mode))

        if mode != "ok":
            return self.finish_scripted(record, action, mode, headers, taken)
        if problems:
            status, answer = 400, {"errorMessage": "; ".join(problems)}
        elif isinstance(user, str) and user in state.users and state.users[user] == password:
            with state.lock:
                state.session_counter += 1
                sid = "S-%d-%s" % (state.session_counter, secrets.token_hex(4))
            key = state.args.api_key if state.args.api_key is not None else secrets.token_hex(16)
            status, answer = 200, {"userId": "u-" + user, "sessionId": sid, "apiKey": key,
                                   "ttl": 3600}
        else:
            status, answer = 401, {"errorMessage": "Invalid credentials"}
        data = compact(answer).encode("utf-8")
        record["status"] = status
        taken(status, data)
        state.log(record)
        self.send_answer(status, data, headers)

    # --- ingest ---------------------------------------------------------------

    def check_signature(self, body):
        """None when the request may pass, else the reason for a 401."""
        state = self.server.state
        args = state.args
        sid = self.headers.get("X-tw-session-id")
        sig = self.headers.get("X-tw-hmac")
        ts = self.headers.get("X-tw-timestamp")
        if sid is None and sig is None and ts is None:
            required = args.auth == "required" or (args.auth == "auto" and state.users)
            return "request is not signed" if required else "unsigned"
        if args.auth == "off":
            return "unchecked"
        if sid is None or sig is None or ts is None:
            return "incomplete signature headers"
        with state.lock:
            session, key = state.session_id, state.api_key
        if session is None or sid != session:
            return "unknown session"
        if not ts.isdigit():
            return "bad timestamp"
        if args.max_skew > 0 and abs(int(ts) - time.time()) > args.max_skew:
            return "timestamp too far from the clock"
        message = self.command.encode() + self.path.encode("utf-8") + ts.encode() + body
        expected = base64.b64encode(hmac.new(key.encode("utf-8"), message, hashlib.sha1).digest()).decode()
        if not hmac.compare_digest(expected, sig):
            return "bad signature"
        return None

    def handle_ingest(self, record, body, action, mode, headers):
        state = self.server.state
        auth = self.check_signature(body)
        record["auth"] = "ok" if auth is None else auth
        auth_failed = auth not in (None, "unsigned", "unchecked")
        messages = None
        problem = None
        try:
            doc = count_only_batch(body) if state.args.count_only else None
            if doc is None:
                doc = json.loads(body)
            if not isinstance(doc, dict):
                raise ValueError("batch is not an object")
            keys = list(doc.keys())
            if keys not in (["messages"], ["timestampValidation", "messages"]):
                raise ValueError("batch members %s" % keys)
            if "timestampValidation" in doc and doc["timestampValidation"] is not False:
                raise ValueError("timestampValidation is not false")
            messages = doc["messages"]
            if not isinstance(messages, list):
                raise ValueError("messages is not an array")
            record["timestampValidation"] = "timestampValidation" in doc
        except (ValueError, UnicodeDecodeError) as e:
            problem = str(e)
        if messages is not None:
            ids = [m.get("id") if isinstance(m, dict) else None for m in messages]
            record["count"] = len(messages)
            record["ids"] = ids
        if problem:
            record["problems"] = [problem]
        with state.lock:
            state.batch_counter += 1
            batch_no = state.batch_counter
            state.stats["batches"] += 1
            if messages is not None:
                state.stats["events"] += len(messages)
        count = len(messages) if messages is not None else 0

        def summary(status, note):
            ids = record.get("ids") or []
            span = "%s-%s" % (ids[0], ids[-1]) if ids else "-"
            state.say("batch %d conn=%d events=%d ids=%s bytes=%d wire=%d -> %d %s" % (
                batch_no, self.conn_id, count, span, len(body), record.get("wire_len", 0),
                status, note))

        def stored(status, answer):
            if status and action.get("store") and messages is not None:
                state.store_events(messages)
                with state.lock:
                    state.stats["events_accepted"] += count
            summary(status, mode)

        if mode != "ok":
            return self.finish_scripted(record, action, mode, headers, stored)

        max_body = action.get("max_body", state.max_body)
        if auth_failed:
            status, answer = 401, {"errorMessage": auth}
        elif max_body is not None and len(body) > max_body:
            status, answer = 413, {"errorMessage": "Request entity too large"}
        elif problem:
            status, answer = 400, {"errorMessage": problem}
        else:
            status = 200
            answer = {"status": "ok", "ingested": count}
            if "ingested" in action:
                if action["ingested"] is None:
                    del answer["ingested"]
                else:
                    answer["ingested"] = action["ingested"]
            state.store_events(messages)
            with state.lock:
                state.stats["events_accepted"] += count
        data = compact(answer).encode("utf-8")
        record["status"] = status
        summary(status, answer.get("errorMessage", "ingested=%s" % answer.get("ingested")))
        state.log(record)
        self.send_answer(status, data, headers)

    # --- update information, status report, download -------------------------

    def package(self):
        """(file name, [major, minor, revision, build]) of the offered package."""
        args = self.server.state.args
        if not args.package:
            return None
        return os.path.basename(args.package), [int(x) for x in args.package_version.split(".")]

    def update_problems(self):
        problems = []
        if self.command != "GET":
            problems.append("update info must be GET")
        query = self.path.partition("?")[2]
        params = urllib.parse.parse_qsl(query, keep_blank_values=True)
        names = [k for k, _ in params]
        if names not in (["os", "osVersion", "osBitness"], ["os", "osVersion", "osBitness", "version"]):
            problems.append("query members %s" % names)
        q = dict(params)
        if not q.get("os"):
            problems.append("os is empty")
        if q.get("osBitness") not in ("32", "64"):
            problems.append("osBitness %r" % q.get("osBitness"))
        if "version" in q and not q["version"]:
            problems.append("version is empty")
        return problems

    def status_problems(self, record, body):
        problems = []
        if self.command != "PUT":
            problems.append("status report must be PUT")
        required = ["stats_as_of", "sent_events", "dropped_events", "event_rate", "os", "version", "ip", "fqdn"]
        try:
            doc = json.loads(body.decode("utf-8"))
            if not isinstance(doc, dict):
                raise ValueError("not an object")
        except (ValueError, UnicodeDecodeError) as e:
            return problems + ["status body is not JSON: %s" % e]
        record["report"] = doc
        keys = list(doc.keys())
        tail = keys[len(required):]
        if keys[:len(required)] != required or tail not in ([], ["config_hash"], ["packageType"],
                                                            ["config_hash", "packageType"]):
            problems.append("status members %s" % keys)
        for k in ("stats_as_of", "sent_events", "dropped_events"):
            v = doc.get(k)
            if not isinstance(v, int) or isinstance(v, bool) or v < 0:
                problems.append("%s %r" % (k, v))
        rate = doc.get("event_rate")
        if not isinstance(rate, (int, float)) or isinstance(rate, bool) or rate < 0:
            problems.append("event_rate %r" % rate)
        for k in ("os", "version", "ip", "fqdn") + tuple(tail):
            if not isinstance(doc.get(k), str):
                problems.append("%s %r" % (k, doc.get(k)))
        return problems

    def handle_agent(self, kind, record, body, action, mode, headers):
        """Update information, status reports and package downloads."""
        state = self.server.state
        auth = self.check_signature(body)
        record["auth"] = "ok" if auth is None else auth
        auth_failed = auth not in (None, "unsigned", "unchecked")
        if kind == "update":
            problems = self.update_problems()
        elif kind == "status":
            problems = self.status_problems(record, body)
        else:
            problems = [] if self.command == "GET" else ["download must be GET"]
        if problems:
            record["problems"] = problems

        def said(status, answer):
            state.say("%s conn=%d -> %d (%s)" % (kind, self.conn_id, status, mode))

        if mode != "ok":
            return self.finish_scripted(record, action, mode, headers, said)

        pkg = self.package()
        content_type = "application/json"
        if auth_failed:
            status, data = 401, compact({"errorMessage": auth}).encode()
        elif problems:
            status, data = 400, compact({"errorMessage": "; ".join(problems)}).encode()
        elif kind == "update":
            if pkg is None:
                status, data = 404, compact({"errorMessage": "No update package"}).encode()
            else:
                name, v = pkg
                info = {"verMajor": v[0], "verMinor": v[1], "verRevision": v[2], "verBuildNumber": v[3],
                        "fileName": name, "downloadPath": DOWNLOAD_PREFIX + urllib.parse.quote(name)}
                status, data = 200, compact({"versionInfo": info}).encode("utf-8")
        elif kind == "status":
            available = state.args.package_version if pkg is not None else ""
            status, data = 200, compact({"hint": "none", "availableVersion": available,
                                         "forced": "false"}).encode()
        else:
            name = urllib.parse.unquote(self.path.partition("?")[0][len(DOWNLOAD_PREFIX):])
            data = None
            if pkg is not None and name == pkg[0]:
                try:
                    with open(state.args.package, "rb") as f:
                        data = f.read()
                except OSError:
                    data = None
            if data is None:
                status, data = 404, compact({"errorMessage": "No such package"}).encode()
            else:
                status = 200
                content_type = "application/octet-stream"
                quoted = name.replace("\\", "\\\\").replace('"', '\\"')
                headers["Content-Disposition"] = 'attachment; filename="%s"' % quoted
        record["status"] = status
        said(status, data)
        state.log(record)
        self.send_answer(status, data, headers, content_type)

    # --- control --------------------------------------------------------------

    def serve_control(self, path):
        state = self.server.state
        state.log({"event": "control", "conn": self.conn_id, "t": round(time.monotonic(), 6),
                   "path": path})
        try:
            raw = self.read_body()
            if raw and self.headers.get("Content-Encoding", "").lower() == "gzip":
                raw = gunzip(raw)
            doc = json.loads(raw.decode("utf-8")) if raw.strip() else {}
            answer = {"status": "ok"}
            if path == CONTROL_PREFIX + "script" and self.command == "POST":
                append = isinstance(doc, dict) and bool(doc.get("append"))
                state.script.load(doc, append)
                if isinstance(doc, dict) and "max_body" in doc:
                    state.max_body = doc["max_body"]
            elif path == CONTROL_PREFIX + "reset" and self.command == "POST":
                state.script.reset()
            elif path == CONTROL_PREFIX + "config" and self.command == "POST":
                if "max_body" in doc:
                    state.max_body = doc["max_body"]
                if "store" in doc:
                    state.store = bool(doc["store"]) and state.output is not None
            elif path == CONTROL_PREFIX + "tls" and self.command == "POST":
                if state.ssl_context is None:
                    raise ValueError("the server does not use TLS")
                state.ssl_context = make_ssl_context(state.args, doc["cert"], doc["key"])
            elif path == CONTROL_PREFIX + "stats":
                count_kept(state)
                with state.lock:
                    answer = dict(state.stats)
            else:
                return self.send_answer(404, compact({"errorMessage": "unknown control"}).encode())
        except BadRequest as e:
            return self.send_answer(e.status, compact({"errorMessage": e.text}).encode())
        except (ValueError, KeyError, TypeError, OSError, ssl.SSLError, UnicodeDecodeError) as e:
            return self.send_answer(400, compact({"errorMessage": str(e)}).encode())
        self.send_answer(200, compact(answer).encode())


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, address, state, family):
        self.address_family = family
        self.state = state
        super().__init__(address, Handler)

    def server_bind(self):
        # HTTPServer.server_bind looks up the host name; not needed here.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def finish_request(self, request, client_address):
        state = self.state
        with state.lock:
            state.conn_counter += 1
            conn_id = state.conn_counter
            state.stats["connections"] += 1
        try:
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        state.log({"event": "connection", "conn": conn_id, "t": round(time.monotonic(), 6),
                   "peer": "%s:%s" % client_address[:2]})
        ctx = state.ssl_context
        if ctx is not None:
            with state.lock:
                plain = state.plain_connections > 0
                if plain:
                    state.plain_connections -= 1
            if plain:
                return answer_in_plain_http(state, request, conn_id)
            try:
                request.settimeout(state.args.handshake_timeout)
                request = ctx.wrap_socket(request, server_side=True, do_handshake_on_connect=False)
                request.do_handshake()
            except (ssl.SSLError, OSError) as e:
                state.log({"event": "tls_error", "conn": conn_id, "t": round(time.monotonic(), 6),
                           "error": str(e)})
                try:
                    request.close()
                except OSError:
                    pass
                return
        with state.lock:
            state.connections.add(request)
        try:
            _local.conn_id = conn_id
            Handler(request, client_address, self)
        finally:
            with state.lock:
                state.connections.discard(request)
            state.log({"event": "close", "conn": conn_id, "t": round(time.monotonic(), 6)})

    def shutdown_request(self, request):
        # The TLS wrapper (if any) was closed by the handler thread.
        try:
            request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        request.close()

    def handle_error(self, request, client_address):
        pass


def answer_in_plain_http(state, request, conn_id):
    """Answers a TLS client's hello in plain HTTP and closes the connection."""
    answer = b"This port speaks plain HTTP.\r\n"
    try:
        request.settimeout(state.args.handshake_timeout)
        request.recv(4096)
        request.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                        b"Connection: close\r\n\r\n%s" % (len(answer), answer))
    except OSError:
        pass
    state.log({"event": "plain_http", "conn": conn_id, "t": round(time.monotonic(), 6)})
    try:
        request.close()
    except OSError:
        pass


def load_users(args):
    users = {}
    if args.users:
        try:
            with open(args.users, encoding="utf-8") as f:
                text = f.read()
        except (OSError, UnicodeDecodeError) as e:
            fail("cannot read users %s: %s" % (args.users, e.strerror if isinstance(e, OSError) and e.strerror else e))
        if text.lstrip().startswith("{"):
            try:
                doc = json.loads(text)
            except ValueError as e:
                fail("users %s is not valid JSON: %s" % (args.users, e))
            if not isinstance(doc, dict):
                fail("users %s cannot be used: a JSON users file is an object {name: password}" % args.users)
            for name, password in doc.items():
                users[str(name)] = str(password)
        else:
            for line in text.splitlines():
                line = line.strip()
                if line and not line.startswith("#"):
                    name, _, password = line.partition(":")
                    users[name] = password
    for entry in args.user or []:
        name, sep, password = entry.partition(":")
        if not sep:
            raise SystemExit("--user needs NAME:PASSWORD")
        users[name] = password
    return users


def fail(text):
    """A start-up error: one line on stderr, exit code 2 (as for a bad option)."""
    sys.stderr.write("ingest_server.py: error: %s\n" % text)
    sys.exit(2)


def read_script(path):
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        fail("cannot read script %s: %s" % (path, e.strerror if isinstance(e, OSError) and e.strerror else e))
    try:
        return json.loads(text)
    except ValueError as e:
        fail("script %s is not valid JSON: %s" % (path, e))


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="ingest_server.py", description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1", choices=["127.0.0.1", "::1", "localhost"],
                   help="loopback address to bind (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port; 0 picks a free one (default)")
    p.add_argument("--port-file", help="write the port number here once listening")
    p.add_argument("--tls-cert", help="PEM certificate (chain) of the server: enables TLS")
    p.add_argument("--tls-key", help="PEM private key for --tls-cert")
    p.add_argument("--tls-min", choices=["1.2", "1.3"], default="1.2")
    p.add_argument("--tls-max", choices=["1.2", "1.3"], default="1.3")
    p.add_argument("--user", action="append", metavar="NAME:PASSWORD", help="a login user (repeatable)")
    p.add_argument("--users", metavar="FILE",
                   help="login users: a JSON object {name: password} or NAME:PASSWORD lines")
    p.add_argument("--api-key", help="apiKey handed out at login (default: random per login)")
    p.add_argument("--auth", choices=["auto", "required", "off"], default="auto",
                   help="ingest signatures: auto = required when users are configured, "
                        "checked whenever present; required; off = not checked")
    p.add_argument("--max-skew", type=int, default=600,
                   help="allowed distance of X-tw-timestamp from the clock, s (0: no check)")
    p.add_argument("--max-body", type=int, default=None,
                   help="answer 413 to ingest bodies longer than this (uncompressed bytes)")
    p.add_argument("--output", help="JSON-lines file for the received events")
    p.add_argument("--no-store", action="store_true", help="do not store events")
    p.add_argument("--count-only", action="store_true",
                   help="do not store events; count a batch's events without parsing them")
    p.add_argument("--count-later", action="store_true",
                   help="do not store events; answer ingest requests at once and count their "
                        "events when the stats are asked for")
    p.add_argument("--request-log", help="JSON-lines file describing every request")
    p.add_argument("--log-body-max", type=int, default=65536,
                   help="request bodies are logged up to this many bytes (0: none)")
    p.add_argument("--script", help="JSON script of per-request answers")
    p.add_argument("--idle-timeout", type=float, default=120.0,
                   help="close connections idle this long, s")
    p.add_argument("--handshake-timeout", type=float, default=10.0)
    p.add_argument("--quiet", action="store_true", help="no per-batch lines on stdout")
    p.add_argument("--package", metavar="FILE",
                   help="update package offered by update information and served for download")
    p.add_argument("--package-version", default="1.0.0.0", metavar="M.N.R.B",
                   help="version of --package (default 1.0.0.0)")
    args = p.parse_args(argv)
    parts = args.package_version.split(".")
    if len(parts) != 4 or not all(x.isdigit() for x in parts):
        p.error("--package-version needs four numbers: MAJOR.MINOR.REVISION.BUILD")
    if bool(args.tls_cert) != bool(args.tls_key):
        p.error("--tls-cert and --tls-key go together")
    return args


def tune_malloc():
    """Each connection thread allocates and frees a body-sized buffer per
    request; without padding, glibc trims and re-faults its heap every time,
    which costs more than inflating and parsing the body."""
    try:
        libc = ctypes.CDLL(None)
        libc.mallopt(-2, 64 << 20)   # M_TOP_PAD
        libc.mallopt(-1, 128 << 20)  # M_TRIM_THRESHOLD
        libc.mallopt(-3, 32 << 20)   # M_MMAP_THRESHOLD
    except (OSError, AttributeError):
        pass


def main(argv=None):
    args = parse_args(argv)
    tune_malloc()
    # A script that cannot be used ends the start before any file is made.
    script_doc = read_script(args.script) if args.script else None
    state = State(args)
    state.users = load_users(args)
    if args.script:
        try:
            state.script.load(script_doc)
        except ValueError as e:
            fail("script %s cannot be used: %s" % (args.script, e))
        if isinstance(script_doc, dict) and "max_body" in script_doc:
            state.max_body = script_doc["max_body"]
    if args.tls_cert:
        state.ssl_context = make_ssl_context(args, args.tls_cert, args.tls_key)
    if args.quiet:
        state.say = lambda text: None

    host = "127.0.0.1" if args.host == "localhost" else args.host
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    server = Server((host, args.port), state, family)
    port = server.server_address[1]

    def on_signal(signum, frame):
        state.stop.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, args.port_file)
    state.say("ingest-server listening on %s port %d (%s)" % (host, port, "tls" if args.tls_cert else "plain"))
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        state.stop.set()
        server.socket.close()
        with state.lock:
            open_conns = list(state.connections)
        for c in open_conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            with state.lock:
                if not state.connections:
                    break
            time.sleep(0.02)
        if not args.quiet:
            # For the closing line only: counting many kept bodies takes a while.
            count_kept(state)
        with state.lock:
            stats = dict(state.stats)
        state.say("ingest-server stopped: %s" % compact(stats))
        state.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
