#!/usr/bin/env bash
# Builds the benchmarks in Release (build/bench) and prints the table of
# figures and ratios, each the median over repetitions of one run.
#   scripts/bench.sh                       everything, 9 repetitions
#   BENCH_REPETITIONS=5 scripts/bench.sh   fewer repetitions
#   WYEVENT_BENCH_EVENTS=100000 scripts/bench.sh   a shorter memory run
#   BENCH_DAEMON_REPETITIONS=1 WYEVENT_BENCH_FAN_IN=160000 scripts/bench.sh   a shorter daemon run
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --bench

build=build/bench
out=$build/results
reps=${BENCH_REPETITIONS:-9}
export BENCH_REPETITIONS=$reps
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DWYEVENT_BUILD_BENCH=ON \
      -DWYEVENT_BUILD_TESTS=OFF -DWYEVENT_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
mkdir -p "$out"

run() {  # run NAME PROGRAM [ARGS...]
  local name=$1 program=$2
  shift 2
  echo "running $name" >&2
  "$build/bench/$program" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
    --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 \
    --benchmark_out="$out/$name.json" --benchmark_out_format=json "$@" >"$out/$name.log" 2>&1
}

run key_value_sets key_value_set_bench
run elements element_bench
run delivery delivery_bench --benchmark_filter='^delivery/'
run growth growth_bench
# One long run; every record counts as an allocation when slices come from malloc.
echo "running memory" >&2
G_SLICE=always-malloc "$build/bench/delivery_bench" --benchmark_filter='^memory/' \
  --benchmark_out="$out/memory.json" --benchmark_out_format=json >"$out/memory.log" 2>&1

python3 bench/report.py "$out"/{key_value_sets,elements,delivery,growth,memory}.json \
  | tee "$out/table.md"

# Between processes, through wyeventd: a run of its own, fewer repetitions
# (each is a burst, fan-out, idle filters and a fan-in of 1,000,000 events).
echo "running daemon" >&2
WYEVENT_BENCH_EVENTS=20000 "$build/bench/daemon_bench" \
  --benchmark_repetitions="${BENCH_DAEMON_REPETITIONS:-3}" \
  --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true \
  --benchmark_out="$out/daemon.json" --benchmark_out_format=json >"$out/daemon.log" 2>&1
echo | tee -a "$out/table.md"
python3 bench/daemon_report.py "$out/daemon.json" | tee -a "$out/table.md"

# Where the time goes, stage by stage, in instructions (needs valgrind).
if command -v valgrind >/dev/null; then
  echo "running stages (callgrind)" >&2
  echo | tee -a "$out/table.md"
  python3 bench/stages.py "$build/bench/delivery_bench" "$out" | tee -a "$out/table.md"
fi
