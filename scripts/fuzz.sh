#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a fixed time, starting from
# its seed corpus in fuzz/corpus/<target>/. An input that makes a target fail
# is written to fuzz/crashes/<target>/, which the normal test suite replays
# (commit it with the fix), and fails the run.
#   scripts/fuzz.sh              every target for 60 seconds
#   scripts/fuzz.sh 300          every target for 300 seconds
#   scripts/fuzz.sh 60 element_xml_fuzzer
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

seconds=${1:-60}
shift || true
build=${WYEVENT_BUILD_DIR:-build/fuzz}
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWYEVENT_SANITIZE=address,undefined \
  -DWYEVENT_BUILD_FUZZERS=ON -DWYEVENT_BUILD_TESTS=OFF -DWYEVENT_BUILD_EXAMPLES=OFF >/dev/null

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=()
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export G_SLICE=always-malloc G_DEBUG=gc-friendly
run=()
# As in scripts/test.sh: clang 14's sanitizers need a fixed address space on
# some kernels.
if setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi

status=0
summary=()
for target in "${targets[@]}"; do
  # The corpus grows in the build tree; the seeds in the repository stay
  # small and hand-picked.
  work="$build/corpus/$target"
  crashes="fuzz/crashes/$target"
  mkdir -p "$work" "$crashes"
  log="$build/$target.log"
  echo "fuzz: $target for $seconds s"
  before=$(find "$crashes" -type f ! -name '.*' | wc -l)
  rc=0
  "${run[@]}" "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$crashes/" \
    "$work" "fuzz/corpus/$target" >"$log" 2>&1 || rc=$?
  after=$(find "$crashes" -type f ! -name '.*' | wc -l)
  runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo 0)
  corpus=$(find "$work" -type f | wc -l)
  found=$((after - before))
  line="fuzz: $target: $runs executions in $seconds s, $found crashes, corpus $corpus inputs"
  if [[ $rc -ne 0 || $found -ne 0 ]]; then
    status=1
    tail -n 40 "$log"
    line="$line (FAILED, exit $rc; see $log)"
  fi
  echo "$line"
  summary+=("$line")
done
printf '%s\n' "${summary[@]}" >"$build/summary"
exit $status
