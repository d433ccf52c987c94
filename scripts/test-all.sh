#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: formatting, ESLint,
# clang-tidy, knip and type checks, the shell's folder graph, the C++ unit
# tests (also under the sanitizers), the front-end and test-server unit
# tests, and the end-to-end tests of the real program under Xvfb with a
# private D-Bus.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

scripts/install-deps.sh
scripts/build.sh

status=0
step() {
  local name=$1 started=$SECONDS
  echo
  echo "==> $name"
  shift
  if ! "$@"; then
    echo "FAILED: $*"
    status=1
  fi
  echo "<== $name: $((SECONDS - started)) s"
}

# Steps that run beside the others: each writes to a log of its own, which is
# printed, and whose verdict is taken, when the step is joined.
declare -A side_pid side_log
beside() { # beside ID FUNCTION
  local id=$1
  side_log[$id]=$(mktemp)
  (
    status=0
    "$2"
    exit "$status"
  ) >"${side_log[$id]}" 2>&1 &
  side_pid[$id]=$!
}
join_side() { # join_side ID
  local id=$1
  wait "${side_pid[$id]}" || status=1
  cat "${side_log[$id]}"
  rm -f "${side_log[$id]}"
}

# The C++ unit tests and the programs once more with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/bin/velmio-desktop): any memory or
# undefined-behaviour fault fails the run. These steps run beside the others
# where they can, and take longest: their build does not yield. It embeds the
# page the release build built.
sanitizer_build() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMIO_SANITIZE=ON -DVELMIO_BUILD_BENCH=OFF \
    -DVELMIO_TEST_SERVER_PORT="${VELMIO_TEST_SERVER_PORT:-27800}" -DVELMIO_API_BASE="${VELMIO_API_BASE:-}" \
    -DVELMIO_PAGE_FROM="$ROOT/build/apps/desktop" >/dev/null &&
    cmake --build build-asan -j"$(nproc)"
}
sanitizer_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$(nproc)"
}
# Every end-to-end spec once more against the programs built with the
# sanitizers. A fault ends the program and fails its spec; each report also
# goes to a file, so that one from a program's last moments, which no spec
# sees, fails the step as well. The start-up failure specs preload a shim of
# their own ahead of the sanitizer runtime, which the runtime allows only when
# told not to check its place in the library list. The checked programs take
# a few times as long for everything, so every deadline of the specs is three
# times its length.
sanitizer_e2e() {
  local reports rc=0
  reports=$(mktemp -d)
  (
    export VELMIO_BIN="$ROOT/build-asan/bin/velmio-desktop" FW_TEST_APP="$ROOT/build-asan/bin/fw-test-app" \
      VELMIO_E2E_ARTIFACTS="$ROOT/test-artifacts/sanitizer" VELMIO_E2E_SLOWDOWN=3 \
      ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:verify_asan_link_order=0:log_path=$reports/asan" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
    e2e_suite
  ) || rc=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports:"
    cat "$reports"/*
    rc=1
  fi
  rm -rf "$reports"
  return "$rc"
}
sanitizer_unit_steps() {
  step "C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer" sanitizer_tests
}
# The unit tests run beside the end-to-end suite, which spends most of its time
# waiting for the programs.
sanitizer_steps() {
  step "sanitizer build" sanitizer_build
  ((status == 0)) || return 0
  beside sanitizer_unit sanitizer_unit_steps
  step "end-to-end tests under AddressSanitizer and UndefinedBehaviorSanitizer" sanitizer_e2e
  join_side sanitizer_unit
}

# End-to-end runs may overlap only where each gets a network of its own
# (tests/e2e/run.sh makes one when it can): the specs use fixed loopback ports.
# Elsewhere everything runs one after the other.
separate_networks=false
if unshare -n true 2>/dev/null || unshare -rn true 2>/dev/null; then
  separate_networks=true
fi
# The specs spend most of their time waiting for the program (a poll, a lock's
# idle minute, a peer's presence lapsing), so a suite runs as two halves at
# once, each with a network, display and session bus of its own.
e2e_suite() {
  if ! $separate_networks; then
    tests/e2e/run.sh
    return
  fi
  local logs=() pids=() rc=0 k
  for k in 1 2; do
    logs[k]=$(mktemp)
    E2E_SHARD=$k/2 tests/e2e/run.sh >"${logs[k]}" 2>&1 &
    pids[k]=$!
  done
  for k in 1 2; do
    wait "${pids[k]}" || rc=1
    echo "--- half $k of 2"
    cat "${logs[k]}"
    rm -f "${logs[k]}"
  done
  return "$rc"
}
if $separate_networks; then
  beside sanitizer sanitizer_steps
fi

# clang-tidy reads the build's compile_commands.json; it runs beside the steps
# below, at a lower priority, and its verdict is taken at the end.
tidy_steps() { step "clang-tidy" nice -n 10 scripts/clang-tidy.sh; }
beside tidy tidy_steps
# Once the other steps are done, what is left of a side step goes back to the
# normal priority: on a machine that other work keeps busy, a step at nice 10
# gets a tenth of a core and would take longer than everything else together.
# The processes are reniced from the top down, every thread of each (a
# thread's priority is its own, and a process it starts inherits it), so that
# those started meanwhile get the new priority too. Without the right to raise
# a priority the step keeps its own.
unnice_tree() { # unnice_tree PID
  local task child
  for task in /proc/"$1"/task/*; do
    renice -n 0 -p "${task##*/}" >/dev/null 2>&1 || return 0
  done
  for child in $(pgrep -P "$1"); do unnice_tree "$child"; done
}

step "clang-format and Prettier" scripts/check-format.sh
step "shell folder graph (no include of main/, no cycle)" node scripts/check-folders.mjs
step "ESLint" npx --no-install eslint --max-warnings 0 .
step "knip (unused files, exports and dependencies)" npx --no-install knip
step "TypeScript type checks (page, test server, end-to-end tests, benchmarks)" npm run typecheck --silent
step "page scripts type check" npx --no-install tsc -p libs/framework/scripts
step "C++ unit tests" ctest --test-dir build --output-on-failure -j"$(nproc)"
step "front-end unit tests" npm --prefix apps/desktop/web test --silent
if [[ -f tools/test-server/package.json ]] && grep -q '"test"' tools/test-server/package.json; then
  step "test-server unit tests" npm --prefix tools/test-server test --silent
fi
step "end-to-end tests" e2e_suite
if [[ -n ${side_pid[sanitizer]:-} ]]; then
  join_side sanitizer
else
  sanitizer_steps
fi
unnice_tree "${side_pid[tidy]}"
join_side tidy

exit $status
