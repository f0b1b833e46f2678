#!/usr/bin/env bash
# Fails when a C++ source or header of the repository differs from what
# clang-format makes of it under .clang-format, printing clang-format's own
# lines for each difference; silent when all agree. `--fix` rewrites the
# files instead. Templates that CMake fills in (*.cpp.in) are left out:
# their @NAMES@ are not C++ until then. Debian 12's clang-format (14) is the
# reference; another version may wrap a few lines otherwise.
#
#   tools/check_format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "format: clang-format is not installed (tools/setup.sh --tests installs it)" >&2
  exit 1
fi
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp')
if [ "${1:-}" = "--fix" ]; then
  "$format" -i --style=file "${files[@]}"
else
  "$format" --dry-run --Werror --style=file "${files[@]}"
fi
