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
# The start-up wait is a safety net for a busy machine, not the expected time:
# the server is ready as soon as it has written its port file.
SERVER_START_BOUND=120

# Starts the server in the background with the extra arguments given, its
# output in $TMP/server.out, and waits until it listens (its port file
# appears), at most SERVER_START_BOUND seconds; sets SERVER_PID and PORT.
# Returns 1 when the server ended before listening, 2 when it did not listen
# in time.
tw_start_server() {
    python3 "$ROOT/tools/ingest-server/ingest_server.py" --host 127.0.0.1 --port 0 \
        --port-file "$TMP/port" "$@" </dev/null >"$TMP/server.out" 2>&1 &
    SERVER_PID=$!
    local deadline=$((SECONDS + SERVER_START_BOUND))
    until [ -s "$TMP/port" ]; do
        kill -0 "$SERVER_PID" 2>/dev/null || return 1
        [ "$SECONDS" -lt "$deadline" ] || return 2
        sleep 0.05
    done
    PORT=$(cat "$TMP/port")
}

# Stops the server if it runs.
tw_stop_server() {
    if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
        kill -TERM "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
    fi
}
