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

# The C++ unit tests and the programs once more with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/bin/velmio-desktop): any memory or
# undefined-behaviour fault fails the run.
sanitizer_build() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMIO_SANITIZE=ON -DVELMIO_BUILD_BENCH=OFF \
    -DVELMIO_TEST_SERVER_PORT="${VELMIO_TEST_SERVER_PORT:-27800}" -DVELMIO_API_BASE="${VELMIO_API_BASE:-}" >/dev/null &&
    cmake --build build-asan -j"$(nproc)"
}
sanitizer_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$(nproc)"
}

# clang-tidy reads the build's compile_commands.json; it runs beside the steps
# below, at a lower priority, and its verdict is taken at the end.
tidy_log=$(mktemp)
nice -n 10 scripts/clang-tidy.sh >"$tidy_log" 2>&1 &
tidy_pid=$!
tidy_step() {
  wait "$tidy_pid"
  local rc=$?
  cat "$tidy_log"
  rm -f "$tidy_log"
  return "$rc"
}

step "clang-format and Prettier" scripts/check-format.sh
step "shell folder graph (no include of main/, no cycle)" node scripts/check-folders.mjs
step "ESLint" npx --no-install eslint --max-warnings 0 .
step "knip (unused files, exports and dependencies)" npx --no-install knip
step "TypeScript type checks (page, test server, end-to-end tests, benchmarks)" npm run typecheck --silent
step "page scripts type check" npx --no-install tsc -p libs/framework/scripts
step "C++ unit tests" ctest --test-dir build --output-on-failure -j"$(nproc)"
step "sanitizer build" sanitizer_build
step "C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer" sanitizer_tests
step "front-end unit tests" npm --prefix apps/desktop/web test --silent
if [[ -f tools/test-server/package.json ]] && grep -q '"test"' tools/test-server/package.json; then
  step "test-server unit tests" npm --prefix tools/test-server test --silent
fi
step "end-to-end tests" tests/e2e/run.sh
# Every end-to-end spec once more against the programs built with the
# sanitizers. A fault ends the program and fails its spec; each report also
# goes to a file, so that one from a program's last moments, which no spec
# sees, fails the step as well. The start-up failure specs preload a shim of
# their own ahead of the sanitizer runtime, which the runtime allows only when
# told not to check its place in the library list.
sanitizer_e2e() {
  local reports rc=0
  reports=$(mktemp -d)
  env VELMIO_BIN="$ROOT/build-asan/bin/velmio-desktop" FW_TEST_APP="$ROOT/build-asan/bin/fw-test-app" \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:verify_asan_link_order=0:log_path=$reports/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
    tests/e2e/run.sh || rc=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports:"
    cat "$reports"/*
    rc=1
  fi
  rm -rf "$reports"
  return "$rc"
}
step "end-to-end tests under AddressSanitizer and UndefinedBehaviorSanitizer" sanitizer_e2e
step "clang-tidy" tidy_step

exit $status
