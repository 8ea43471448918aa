#!/usr/bin/env bash
# The daemon's instructions per event beside 10,000 idle filters and beside
# none, under callgrind, counting only the handling of SEND frames (start-up,
# subscribing and the event loop's waiting do not count): daemon_bench's
# idle-filters rounds once with no filters (every burst beside none) and once
# with them (half the bursts beside them).
#   bench/idle_instructions.sh [EVENTS [ROUNDS]]   (4000 events a burst, 2 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
bash bench/build.sh daemon_bench wyeventd
events=${1:-4000}
rounds=${2:-2}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Instructions per event of one run with filters filters.
per_event() {
  # The bursts are a fifth of WYEVENT_BENCH_EVENTS, two a round.
  WYEVENT_BENCH_EVENTS=$((events * 5)) WYEVENT_BENCH_IDLE_ROUNDS=$rounds WYEVENT_BENCH_IDLE_FILTERS=$1 \
    WYEVENT_BENCH_DAEMON_WRAP="valgrind --tool=callgrind --toggle-collect=wyd::Daemon::handle_send* --callgrind-out-file=$out/$1.out" \
    build/bench/bench/daemon_bench --benchmark_filter='^idle_filters/' >"$out/log" 2>&1 || {
    cat "$out/log" >&2
    exit 1
  }
  awk -v n=$((2 * events * rounds)) '/^(summary|totals):/ { printf "%.0f", $2 / n; exit }' "$out/$1.out"
}
none=$(per_event 0)
half=$(per_event 10000)
idle=$((2 * half - none))
echo "daemon instructions per event: $idle beside 10,000 idle filters, $none beside none" \
  "($(awk -v a="$none" -v b="$idle" 'BEGIN { printf "%.2fx", a / b }') the rate by instructions)"
