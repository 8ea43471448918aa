#!/usr/bin/env bash
# Builds the library and runs the whole test suite.
#   WYEVENT_SANITIZE=address,undefined scripts/test.sh   the same under sanitizers
#   WYEVENT_SANITIZE=thread scripts/test.sh -R Stress     a selection, by ctest regex
#   WYEVENT_WERROR=ON scripts/test.sh                      warnings as errors (as CI builds)
#   WYEVENT_JOBS=4 scripts/test.sh                         build and test jobs (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

sanitize=${WYEVENT_SANITIZE:-}
build=${WYEVENT_BUILD_DIR:-build/${sanitize:-default}}
build=${build//,/-}
jobs=${WYEVENT_JOBS:-$(nproc)}

cmake_args=(-S . -B "$build" -DWYEVENT_SANITIZE="$sanitize" -DWYEVENT_WERROR="${WYEVENT_WERROR:-OFF}")
if [[ -n "$sanitize" ]]; then
  # clang's runtimes give the clearest reports and carry libFuzzer too.
  cmake_args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug)
fi
cmake "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
run=()
# Some kernels randomise the address space more than clang 14's sanitizers
# allow; without randomisation they always start.
if [[ -n "$sanitize" ]] && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
"${run[@]}" ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
