#!/usr/bin/env bash
# Fails when a source is not formatted as the project's formatters say.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cpp' '*.h' | grep -v -E '(^|/)(node_modules|build)/')
((${#files[@]})) || exit 0
clang-format --dry-run --Werror "${files[@]}"

# And every TypeScript/JavaScript source, the page's stylesheets and the
# command table as .prettierrc.json says.
npm run --silent format:check
