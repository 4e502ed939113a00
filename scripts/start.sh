#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! dir=$(bash scripts/build.sh | tail -n 1); then
  echo "scripts/start.sh: the build failed (its messages are above); the program was not started." >&2
  exit 1
fi
program="$dir/app/MIRQ5_Measure_Download"
if [ ! -x "$program" ]; then
  echo "scripts/start.sh: the build succeeded but made no program: $program is missing or not executable." >&2
  exit 1
fi
exec "$program"
