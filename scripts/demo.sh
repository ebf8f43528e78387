#!/usr/bin/env bash
# Demo: starts the local ingestion server on a free loopback port (plain HTTP,
# events stored in a temporary file), runs the importer on the example support
# bundle, shows its console output and a few of the events the server stored,
# then stops the server.
#   bash scripts/demo.sh [build folder]      (make demo)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/ingest-server.sh"
tw_find_importer "${1:-build}"
BUNDLE="$ROOT/examples/support-bundle"

TMP=$(mktemp -d "${TMPDIR:-/tmp}/tw-demo-XXXXXX")
cleanup() {
    tw_stop_server
    rm -rf "$TMP"
}
trap cleanup EXIT

STARTED=0
tw_start_server --output "$TMP/events.jsonl" --quiet || STARTED=$?
if [ "$STARTED" = 1 ]; then
    echo "The ingestion server did not start:"
    cat "$TMP/server.out"
    exit 1
fi
if [ "$STARTED" = 2 ]; then
    echo "The ingestion server did not listen within $SERVER_START_BOUND s."
    exit 1
fi

echo "== Local ingestion server on 127.0.0.1:$PORT (plain HTTP)"
echo "== Importing $BUNDLE"
echo "\$ tidewarden-importer --source examples/support-bundle --server 127.0.0.1 --port $PORT --no_ssl --logdir <tmp>/log"
echo
set +e
"$BIN" --source "$BUNDLE" --server 127.0.0.1 --port "$PORT" --no_ssl --logdir "$TMP/log" </dev/null
STATUS=$?
set -e
echo
echo "== Exit code: $STATUS"
echo

COUNT=0
[ -f "$TMP/events.jsonl" ] && COUNT=$(wc -l <"$TMP/events.jsonl")
echo "== The server stored $COUNT events; a few of them:"
python3 - "$TMP/events.jsonl" <<'PY'
import json, sys
try:
    lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
except FileNotFoundError:
    lines = []
events = sorted((json.loads(l) for l in lines if l), key=lambda e: e["id"])
# One event of each file, at most six.
seen, shown = set(), []
for e in events:
    path = next((f.get("content") for f in e["fields"] if f["name"] == "filepath"), "")
    if path not in seen:
        seen.add(path)
        shown.append(e)
for e in shown[:6]:
    print(json.dumps(e, ensure_ascii=False, indent=None))
    print()
PY
exit "$STATUS"
