#!/usr/bin/env bash
# Fails when a C++ source is not formatted as .clang-format says.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cpp' '*.h' | grep -v -E '(^|/)(node_modules|build)/')
((${#files[@]})) || exit 0
clang-format --dry-run --Werror "${files[@]}"
