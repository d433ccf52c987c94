#!/usr/bin/env bash
# Runs a benchmark that starts the web engine the way the end-to-end tests run:
# under a private X server and a private session bus with no activatable
# services, so that no secret store (a locked keyring) starts behind the
# program's back and holds its sign-in. The arguments go to Node (with tsx):
#   bench/run-web.sh bench/transfer/transfer-web.mts
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
exec dbus-run-session --config-file="$ROOT/tests/fixtures/private-bus.conf" -- \
  xvfb-run -a -s "-screen 0 1280x1024x24" node --import tsx "$@"
