#!/usr/bin/env bash
# Builds daemon_bench and wyeventd in Release (build/bench), runs the five
# ways of delivery between two processes, fan-out, idle filters and fan-in
# RUNS times in random order, and prints the medians with the ratios the
# goals are about.
#   bench/daemon_bench.sh [EVENTS [RUNS]]     (20000 events a burst, 5 runs)
#   WYEVENT_BENCH_FAN_IN=N                    events of the fan-in (1000000)
set -euo pipefail
cd "$(dirname "$0")/.."
bash bench/build.sh daemon_bench wyeventd
build=build/bench
mkdir -p "$build/results"
out=$build/results/daemon.json
# A run that fails ends its benchmark with the reason (in the log and the
# report) and this script with daemon_bench's status, after the report.
status=0
WYEVENT_BENCH_EVENTS=${1:-20000} "$build/bench/daemon_bench" --benchmark_repetitions="${2:-5}" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json >"$build/results/daemon.log" 2>&1 || status=$?
python3 bench/daemon_report.py "$out"
if [ "$status" != 0 ]; then
  grep -h '^daemon_bench: ' "$build/results/daemon.log" >&2 || true
  echo "daemon_bench failed (status $status); see $build/results/daemon.log" >&2
fi
exit "$status"
