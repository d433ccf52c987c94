#!/usr/bin/env bash
# Configures and builds into build/ (the program: build/bin/velmio-desktop):
# everything, or only the targets named as arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
# Two builds into the folder at once (a demo started while the tests build)
# take turns.
mkdir -p build
exec 9>build/.build-lock
flock 9
# VELMIO_TEST_SERVER_PORT moves the local test server and the page's API base
# together; VELMIO_API_BASE points the page at another server instead;
# VELMIO_BUILD_JOBS caps the parallel jobs (default: every core).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" \
  -DVELMIO_TEST_SERVER_PORT="${VELMIO_TEST_SERVER_PORT:-27800}" -DVELMIO_API_BASE="${VELMIO_API_BASE:-}" >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build build -j"${VELMIO_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
# The test server's generated protocol code, which the e2e specs and the
# benchmarks that run the server in process (bench/crawl, bench/history) import.
npm --prefix tools/test-server run gen --silent
