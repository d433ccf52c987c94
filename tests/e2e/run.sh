#!/usr/bin/env bash
# Runs the end-to-end tests under a private X server (with openbox for the
# window-state tests) and a private session bus. Specs whose program is not
# built skip themselves (under CI they fail).
#   VELMIO_BIN   the real program      (default build/bin/velmio-desktop)
#   FW_TEST_APP  the framework's test program (default build/bin/fw-test-app)
#   E2E_FILTER   a glob of spec files  (default specs/**/*.test.ts)
#   E2E_SHARD    k/n: of those, only every n-th file from the k-th on
# VELMIO_E2E_LOOPBACK_ONLY=1 in the specs' environment says they run in a
# network namespace with nothing but loopback.
set -euo pipefail
SELF=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$SELF")"
ROOT=$(cd ../.. && pwd)
export VELMIO_BIN=${VELMIO_BIN:-$ROOT/build/bin/velmio-desktop}
export FW_TEST_APP=${FW_TEST_APP:-$ROOT/build/bin/fw-test-app}
FILTER=${E2E_FILTER:-'specs/**/*.test.ts'}

# Everything runs in a network namespace of its own with only loopback, when
# one can be made: nothing a test starts (ICE agents, a browser) can reach
# another machine, and the ports of parallel runs cannot meet.
if [[ -z ${VELMIO_E2E_INNER:-} && -z ${VELMIO_E2E_LOOPBACK_ONLY:-} ]]; then
  netns=()
  if unshare -n true 2>/dev/null; then
    netns=(unshare -n)
  elif unshare -rn true 2>/dev/null; then
    netns=(unshare -rn)
  fi
  if ((${#netns[@]})); then
    export VELMIO_E2E_LOOPBACK_ONLY=1
    exec "${netns[@]}" -- sh -c 'ip link set lo up && exec "$0" "$@"' "$SELF" "$@"
  fi
fi
if [[ -z ${VELMIO_E2E_INNER:-} ]]; then
  export VELMIO_E2E_INNER=1
  # A bus with no activatable services: no secret store or other desktop
  # service starts unless a spec starts its own.
  exec dbus-run-session --config-file="$ROOT/tests/fixtures/private-bus.conf" -- xvfb-run -a -s "-screen 0 1280x1024x24" "$SELF" "$@"
fi

# The window manager, started again should it end: a spec that finds none
# skips its window checks. Its output is kept and shown after the specs when it
# ended on the way.
WM_LOG=$(mktemp)
keep_wm() {
  local pid="" rc
  trap '[[ -n $pid ]] && kill "$pid" 2>/dev/null; exit 0' TERM
  while :; do
    openbox >>"$WM_LOG" 2>&1 &
    pid=$!
    rc=0
    wait "$pid" || rc=$?
    echo "run.sh: openbox ended with status $rc at $(date +%T); starting it again" >>"$WM_LOG"
    sleep 1
  done
}
# The window manager starts once the display answers: on a busy machine the
# server can take a moment after xvfb-run hands over.
for _ in $(seq 300); do
  xprop -root _NET_SUPPORTED >/dev/null 2>&1 && break
  sleep 0.1
done
keep_wm &
WM=$!
wm_done() {
  kill "$WM" 2>/dev/null || true
  if grep -q '^run.sh: openbox ended' "$WM_LOG"; then
    echo "--- the window manager's output"
    cat "$WM_LOG"
  fi
  rm -f "$WM_LOG"
}
trap wm_done EXIT
# The window-state specs need the window manager in charge before they start.
for _ in $(seq 600); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  kill -0 "$WM" 2>/dev/null || break
  sleep 0.1
done
shopt -s globstar nullglob
# shellcheck disable=SC2206
files=($FILTER)
if [[ -n ${E2E_SHARD:-} ]]; then
  shard=${E2E_SHARD%/*} shards=${E2E_SHARD#*/}
  picked=()
  for i in "${!files[@]}"; do
    ((i % shards == shard - 1)) && picked+=("${files[$i]}")
  done
  files=("${picked[@]}")
fi
if ((${#files[@]} == 0)); then
  echo "no spec files match $FILTER"
  exit 0
fi
node --test --test-concurrency=1 --import tsx "${files[@]}" "$@"
