#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: formatting and type
# checks, the C++ unit tests, the front-end and test-server unit tests, and
# the end-to-end tests of the real program under Xvfb with a private D-Bus.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

scripts/install-deps.sh
scripts/build.sh

status=0
step() {
  echo
  echo "==> $1"
  shift
  if ! "$@"; then
    echo "FAILED: $*"
    status=1
  fi
}

step "clang-format" scripts/check-format.sh
step "C++ unit tests" ctest --test-dir build --output-on-failure -j"$(nproc)"
step "front-end unit tests" npm --prefix apps/desktop/web test --silent
if [[ -f tools/test-server/package.json ]] && grep -q '"test"' tools/test-server/package.json; then
  step "test-server unit tests" npm --prefix tools/test-server test --silent
fi
step "end-to-end tests" tests/e2e/run.sh

exit $status
