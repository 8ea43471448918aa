#!/usr/bin/env bash
# Sets everything up, builds the library and runs its example program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${WYEVENT_BUILD_DIR:-build/default}
cmake -S . -B "$build" >/dev/null
log="$build/demo-build.log"
cmake --build "$build" -j "$(nproc)" --target typical_road element_demo >"$log" 2>&1 ||
  { cat "$log"; exit 1; }
"$build/examples/typical_road"
