#!/usr/bin/env bash
# Runs clang-tidy as .clang-tidy says over the sources of the shell, the
# framework (with its web process extension and its fakes), the base library
# and the cache, with the build's compile_commands.json (build/ unless
# named); any finding fails. VELMIO_TIDY_JOBS caps the parallel jobs
# (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
tidy=$(command -v run-clang-tidy || command -v run-clang-tidy-14)
set +e
"$tidy" -p "$build_dir" -j "${VELMIO_TIDY_JOBS:-$(nproc)}" -quiet \
  "$PWD/(apps/desktop/src|libs/base/src|libs/framework|libs/velmio-core/src)/" 2>&1 |
  grep -v -E '^[0-9]+ warnings? generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Running clang-tidy'
status=${PIPESTATUS[0]}
exit "$status"
