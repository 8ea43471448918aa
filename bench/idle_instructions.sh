#!/usr/bin/env bash
# The daemon's instructions per event beside 10,000 idle filters and beside
# none: the idle-filters pair of daemon_bench with both daemons under
# callgrind, counting only the handling of SEND frames (start-up, the
# subscriptions and the event loop's waiting do not count).
#   bench/idle_instructions.sh [EVENTS [ROUNDS]]   (4000 events a burst, 2 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
bash bench/build.sh daemon_bench wyeventd
events=${1:-4000}
rounds=${2:-2}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
WYEVENT_BENCH_EVENTS=$events WYEVENT_BENCH_IDLE_ROUNDS=$rounds \
  WYEVENT_BENCH_DAEMON_WRAP="valgrind --tool=callgrind --toggle-collect=wyd::Daemon::handle_send* --callgrind-out-file=$out/%q{WYEVENT_BENCH_DAEMON}.out" \
  build/bench/bench/daemon_bench --benchmark_filter='^idle_filters/' >"$out/log" 2>&1 || {
  cat "$out/log"
  exit 1
}
per_event() { awk -v n=$((events * rounds)) '/^(summary|totals):/ { printf "%.0f", $2 / n; exit }' "$out/$1.out"; }
none=$(per_event none)
idle=$(per_event idle)
echo "daemon instructions per event: $idle beside 10,000 idle filters, $none beside none" \
  "($(awk -v a="$none" -v b="$idle" 'BEGIN { printf "%.2fx", a / b }') the rate by instructions)"
