#!/usr/bin/env bash
# Installs the npm test peers from their lockfiles into the build directory (reinstalled only
# when a lockfile changes). Usage: install-peers.sh <build dir>
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?build directory}

for lock in "$root"/tests/peers/*/package-lock.json; do
  src=$(dirname "$lock")
  dst="$build/peers/$(basename "$src")"
  mkdir -p "$dst"
  if ! cmp -s "$lock" "$dst/package-lock.json" || [ ! -d "$dst/node_modules" ]; then
    cp "$src/package.json" "$lock" "$dst/"
    (cd "$dst" && npm ci --no-audit --no-fund --silent)
  fi
done
