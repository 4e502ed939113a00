#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(bash scripts/build.sh | tail -n 1)
program="$dir/app/MIRQ5_Measure_Download"
if [ -x "$program" ]; then
  exec "$program"
fi
echo "Built the device link and its tests; the program's main window is not there yet."
