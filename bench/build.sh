#!/usr/bin/env bash
# Builds the named targets in Release in build/bench, where the benchmark
# scripts run them.
#   bench/build.sh TARGET...
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --bench
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DWYEVENT_BUILD_BENCH=ON \
      -DWYEVENT_BUILD_TESTS=OFF -DWYEVENT_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/bench -j 4 --target "$@" >/dev/null
