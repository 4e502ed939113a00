#!/usr/bin/env bash
# Configures and builds into build/ (or build-sanitize/ with MIRQ5_SANITIZE=1).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=build
flags=()
if [ "${MIRQ5_SANITIZE:-0}" = 1 ]; then
  dir=build-sanitize
  flags+=(-DMIRQ5_SANITIZE=ON)
fi
cmake -S . -B "$dir" "${flags[@]}" >&2
cmake --build "$dir" -j "$(nproc)" >&2
echo "$dir"
