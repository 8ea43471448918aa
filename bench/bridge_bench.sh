#!/usr/bin/env bash
# Builds bridge_throughput in Release (build/bench) and prints its table row:
# events through wyevent-mqtt to an MQTT subscriber, beside a plain
# libmosquitto publisher to the same subscriber.
#   bench/bridge_bench.sh [EVENTS [RUNS]]     (20000 events, 5 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --bench

build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DWYEVENT_BUILD_BENCH=ON \
      -DWYEVENT_BUILD_TESTS=OFF -DWYEVENT_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j 4 --target bridge_throughput >/dev/null
"$build/bridge/bridge_throughput" "$@"
