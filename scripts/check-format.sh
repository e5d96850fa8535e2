#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format-16 makes of it.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cc' '*.h' '*.cpp' '*.c' '*.hpp')
bad=$(clang-format-16 --dry-run --Werror "${files[@]}" 2>&1 | grep -oE '^[^:]+:[0-9]+:[0-9]+: error' | cut -d: -f1 | sort -u || true)
if [ -n "$bad" ]; then
  echo "not formatted (run clang-format-16 -i on them):" >&2
  echo "$bad" >&2
  exit 1
fi
