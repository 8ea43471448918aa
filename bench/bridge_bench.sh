#!/usr/bin/env bash
# Builds bridge_throughput and wyeventd in Release (build/bench) and prints
# the table rows: events through wyevent-mqtt to an MQTT subscriber, from the
# embedded service and through wyeventd, each beside a plain libmosquitto
# publisher to the same subscriber.
#   bench/bridge_bench.sh [EVENTS [RUNS]]     (20000 events, 5 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
bash bench/build.sh bridge_throughput wyeventd
build=build/bench
events=${1:-20000}
runs=${2:-5}
"$build/bridge/bridge_throughput" "$events" "$runs"
"$build/bridge/bridge_throughput" "$events" "$runs" "$build/daemon/wyeventd" | sed -n '3,$p'
