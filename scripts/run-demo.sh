#!/usr/bin/env bash
# Installs what is missing, builds the program, starts the local test chat
# server with its demo accounts, and runs Velmio against it. Ctrl-C (or
# quitting the app) stops both. VELMIO_TEST_SERVER_PORT moves the server and
# the page's API base together (default 27800).
set -euo pipefail
cd "$(dirname "$0")/.."
PORT=${VELMIO_TEST_SERVER_PORT:-27800}
export VELMIO_TEST_SERVER_PORT=$PORT
# How long the server may take to answer its first request (it generates its
# protocol code first).
WAIT_SECONDS=${VELMIO_DEMO_SERVER_WAIT:-120}

# Whether an HTTP server answers on the port.
answers() (
  exec 2>/dev/null
  exec 3<>"/dev/tcp/127.0.0.1/$PORT" || exit 1
  printf 'GET /api/v1/ HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  line=""
  IFS= read -r -t 5 line <&3 || true
  [[ $line == HTTP/* ]]
)

if answers; then
  echo "run-demo: something already answers on 127.0.0.1:$PORT (an earlier demo server?);" \
    "stop it or set VELMIO_TEST_SERVER_PORT to another port" >&2
  exit 1
fi

scripts/install-deps.sh
scripts/build.sh velmio-desktop

# The server runs in a session (and process group) of its own, so that the
# whole group goes with it: npm, the code generator and the server itself.
setsid npm --prefix tools/test-server start --silent -- --port "$PORT" &
SERVER=$!
stop_server() {
  kill -TERM -- "-$SERVER" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 -- "-$SERVER" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$SERVER" 2>/dev/null || true
}
trap stop_server EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

deadline=$((SECONDS + WAIT_SECONDS))
until answers; do
  if ! kill -0 "$SERVER" 2>/dev/null; then
    echo "run-demo: the test chat server ended before it answered (its output is above)" >&2
    exit 1
  fi
  if ((SECONDS >= deadline)); then
    echo "run-demo: the test chat server did not answer on 127.0.0.1:$PORT within ${WAIT_SECONDS}s" >&2
    exit 1
  fi
  sleep 0.2
done

export GDK_BACKEND=${GDK_BACKEND:-x11}
status=0
build/bin/velmio-desktop "$@" || status=$?
exit "$status"
