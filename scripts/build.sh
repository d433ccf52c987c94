#!/usr/bin/env bash
# Configures and builds everything into build/ (the program: build/bin/velmio-desktop).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
if [[ ! -f build/build.ninja ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" ${VELMIO_API_BASE:+-DVELMIO_API_BASE="$VELMIO_API_BASE"}
fi
cmake --build build -j"$(nproc)"
