#!/usr/bin/env bash
# Installs what is missing, builds, starts the local test chat server with its
# demo accounts, and runs Velmio against it. Ctrl-C (or quitting the app) stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh

PORT=${VELMIO_TEST_SERVER_PORT:-27800}
npm --prefix tools/test-server start --silent -- --port "$PORT" &
SERVER=$!
trap 'kill $SERVER 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  (exec 3<>/dev/tcp/127.0.0.1/"$PORT") 2>/dev/null && break
  sleep 0.1
done
export GDK_BACKEND=${GDK_BACKEND:-x11}
build/bin/velmio-desktop "$@"
