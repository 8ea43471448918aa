#!/usr/bin/env bash
# Builds daemon_bench and wyeventd in Release (build/bench), runs the four
# ways of delivery between two processes RUNS times in random order, and
# prints the medians with the ratios the goals are about.
#   bench/daemon_bench.sh [EVENTS [RUNS]]     (20000 events a burst, 5 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
bash bench/build.sh daemon_bench wyeventd
build=build/bench
mkdir -p "$build/results"
out=$build/results/daemon.json
WYEVENT_BENCH_EVENTS=${1:-20000} "$build/bench/daemon_bench" --benchmark_repetitions="${2:-5}" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json >"$build/results/daemon.log" 2>&1
python3 - "$out" <<'PY'
import json, sys
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    name = b["run_name"].split("/")[1]
    # The medians; with one run, the run itself.
    if b.get("aggregate_name") == "median" or ("aggregate_name" not in b and name not in rows):
        rows[name] = b
d, f, g, e = (rows[k] for k in ("wyeventd", "socket_relay", "dbus_daemon", "embedded"))
def r(name, ours, floor, what, goal):
    print(f"| {name} | {ours:,.1f} | {floor:,.1f} ({what}) | {ours / floor:.2f}x | {goal} |")
print("| what | wyeventd | yardstick | ratio | goal |")
print("|---|---|---|---|---|")
r("throughput, k events/s", d["events_per_s"] / 1e3, f["events_per_s"] / 1e3, "socket relay", ">= 0.8x")
r("throughput, k events/s", d["events_per_s"] / 1e3, g["events_per_s"] / 1e3, "dbus-daemon", ">= 3x")
r("latency p50, us", d["p50_us"], f["p50_us"], "socket relay", "<= 1.5x")
r("latency p50, us", d["p50_us"], g["p50_us"], "dbus-daemon", "")
r("latency p99, us", d["p99_us"], f["p99_us"], "socket relay", "")
r("relaying process's CPU per event, us", d["relay_cpu_us_per_event"], f["relay_cpu_us_per_event"], "socket relay", "")
r("relaying process's CPU per event, us", d["relay_cpu_us_per_event"], g["relay_cpu_us_per_event"], "dbus-daemon", "")
print(f"| in-process back-end, one process | {e['events_per_s'] / 1e3:,.1f} k/s, p50 {e['p50_us']:.0f} us | | | |")
PY
