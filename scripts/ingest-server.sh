# Sourced by scripts/demo.sh and bench/run.sh (after ROOT is set): finds the
# built importer and runs the local ingestion server on a free loopback port.

# Sets BUILD (the build folder $1, relative to ROOT unless absolute) and BIN;
# exits when the importer is not built there.
tw_find_importer() {
    BUILD=$1
    case "$BUILD" in
    /*) ;;
    *) BUILD="$ROOT/$BUILD" ;;
    esac
    BIN="$BUILD/tidewarden-importer"
    if [ ! -x "$BIN" ]; then
        echo "The importer is not built: $BIN (run: make build)"
        exit 1
    fi
}

SERVER_PID=

# Starts the server in the background with the extra arguments given, its
# output in $TMP/server.out, and waits up to 10 s for it to listen; sets
# SERVER_PID and PORT. Returns 1 when the server ended before listening,
# 2 when it did not listen in time.
tw_start_server() {
    python3 "$ROOT/tools/ingest-server/ingest_server.py" --host 127.0.0.1 --port 0 \
        --port-file "$TMP/port" "$@" </dev/null >"$TMP/server.out" 2>&1 &
    SERVER_PID=$!
    for _ in $(seq 100); do
        [ -s "$TMP/port" ] && break
        kill -0 "$SERVER_PID" 2>/dev/null || return 1
        sleep 0.1
    done
    [ -s "$TMP/port" ] || return 2
    PORT=$(cat "$TMP/port")
}

# Stops the server if it runs.
tw_stop_server() {
    if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
        kill -TERM "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
    fi
}
