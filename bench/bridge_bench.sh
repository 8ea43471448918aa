#!/usr/bin/env bash
# Builds bridge_throughput and wyeventd in Release (build/bench) and prints
# the table rows: events through wyevent-mqtt to an MQTT subscriber, from the
# embedded service and through wyeventd, each beside a plain libmosquitto
# publisher to the same subscriber.
#   bench/bridge_bench.sh [EVENTS [RUNS]]     (20000 events, 5 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --bench

build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DWYEVENT_BUILD_BENCH=ON \
      -DWYEVENT_BUILD_TESTS=OFF -DWYEVENT_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j 4 --target bridge_throughput wyeventd >/dev/null
events=${1:-20000}
runs=${2:-5}
"$build/bridge/bridge_throughput" "$events" "$runs"
"$build/bridge/bridge_throughput" "$events" "$runs" "$build/daemon/wyeventd" | sed -n '3,$p'
