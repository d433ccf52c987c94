#!/usr/bin/env bash
# Runs clang-tidy as .clang-tidy says over the sources of the shell, the
# framework, the base library and the cache, with the build's
# compile_commands.json (build/ unless named); any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
tidy=$(command -v run-clang-tidy || command -v run-clang-tidy-14)
set +e
"$tidy" -p "$build_dir" -j "$(nproc)" -quiet \
  "$PWD/(apps/desktop/src|libs/base/src|libs/framework/src|libs/velmio-core/src)/" 2>&1 |
  grep -v -E '^[0-9]+ warnings? generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Running clang-tidy'
status=${PIPESTATUS[0]}
exit "$status"
