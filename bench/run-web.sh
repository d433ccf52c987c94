#!/usr/bin/env bash
# Runs a benchmark that starts the web engine the way the end-to-end tests run:
# in a network namespace of its own with only loopback when one can be made
# (so that its servers' ports cannot meet those of parallel runs), under a
# private X server and a private session bus with no activatable services, so
# that no secret store (a locked keyring) starts behind the program's back and
# holds its sign-in. The arguments go to Node (with tsx):
#   bench/run-web.sh bench/transfer/transfer-web.mts
set -euo pipefail
SELF=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
ROOT=$(cd "$(dirname "$SELF")/.." && pwd)
if [[ -z ${VELMIO_BENCH_INNER:-} ]]; then
  export VELMIO_BENCH_INNER=1
  netns=()
  if unshare -n true 2>/dev/null; then
    netns=(unshare -n)
  elif unshare -rn true 2>/dev/null; then
    netns=(unshare -rn)
  fi
  if ((${#netns[@]})); then
    # shellcheck disable=SC2016 # expanded by the inner shell
    exec "${netns[@]}" -- sh -c 'ip link set lo up && exec "$0" "$@"' "$SELF" "$@"
  fi
  exec "$SELF" "$@"
fi
exec dbus-run-session --config-file="$ROOT/tests/fixtures/private-bus.conf" -- \
  xvfb-run -a -s "-screen 0 1280x1024x24" node --import tsx "$@"
