#!/usr/bin/env bash
# Runs every test program, fuzz replay and example of a normal (unsanitized)
# build under valgrind's memcheck, each program once with all its test
# cases. Passes only with no error and no byte definitely or indirectly lost;
# the suppressions are GLib's own and the one of scripts/valgrind.supp.
#   scripts/valgrind.sh                  every program
#   scripts/valgrind.sh bad_input_test   only the programs named
# VALGRIND_OPTS adds options of your own (for instance --track-origins=yes).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build=${WYEVENT_BUILD_DIR:-build/valgrind}
cmake -S . -B "$build" -DWYEVENT_SANITIZE= -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

logs="$build/valgrind"
rm -rf "$logs"
mkdir -p "$logs"
root=$(pwd)

# One line per program: its name, then its command line from the tests
# directory of the build, where ctest runs them too.
commands() {
  for exe in "$build"/tests/*_test "$build"/bridge/tests/*_test; do
    [[ -x "$exe" ]] && echo "$(basename "$exe") $root/$exe"
  done
  for exe in "$build"/fuzz/*_replay; do
    local target
    target=$(basename "$exe" _replay)
    echo "$target $root/$exe $root/fuzz/corpus/$target $root/fuzz/crashes/$target"
  done
  for exe in "$build"/examples/*; do
    [[ -f "$exe" && -x "$exe" ]] && echo "$(basename "$exe") $root/$exe"
  done
}

selected=$(commands)
if [[ $# -gt 0 ]]; then
  selected=$(grep -E "^($(IFS='|'; echo "$*"))( |$)" <<<"$selected" || true)
  [[ -n "$selected" ]] || { echo "no such program: $*" >&2; exit 1; }
fi

run_one() {
  local name=$1
  shift
  (cd "$build_dir/tests" &&
    G_SLICE=always-malloc G_DEBUG=gc-friendly WYEVENT_STRESS_SECONDS=2 \
      valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
      --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
      --suppressions=/usr/share/glib-2.0/valgrind/glib.supp \
      --suppressions="$root_dir/scripts/valgrind.supp" --num-callers=40 \
      --log-file="$logs_dir/$name.valgrind" "$@" >"$logs_dir/$name.out" 2>&1)
  echo $? >"$logs_dir/$name.status"
}
export -f run_one
export build_dir="$root/$build" logs_dir="$root/$logs" root_dir="$root"

echo "valgrind: running $(wc -l <<<"$selected") programs, $(nproc) at a time"
xargs -P "$(nproc)" -L 1 bash -c 'run_one "$@"' _ <<<"$selected"

# Sums of what every program's log says.
failed=0 programs=0 cases=0 errors=0 definite=0 indirect=0
lost() {  # bytes of the given leak kind in a log; no line means none
  grep -oE "$1 lost: [0-9,]+ bytes" "$2" | tail -n 1 | grep -oE '[0-9,]+' | tr -d , || echo 0
}
while read -r name _; do
  programs=$((programs + 1))
  log="$logs/$name.valgrind"
  status=$(cat "$logs/$name.status")
  e=$(grep -oE 'ERROR SUMMARY: [0-9,]+' "$log" | tail -n 1 | grep -oE '[0-9,]+$' | tr -d ,)
  d=$(lost definitely "$log")
  i=$(lost indirectly "$log")
  c=$(grep -oE '^\[  PASSED  \] [0-9]+' "$logs/$name.out" | grep -oE '[0-9]+$' || echo 0)
  errors=$((errors + ${e:-1})) definite=$((definite + d)) indirect=$((indirect + i))
  cases=$((cases + c))
  if [[ "$status" != 0 ]]; then
    failed=$((failed + 1))
    echo "FAILED: $name (exit $status); see $log and $logs/$name.out"
  fi
done <<<"$selected"

summary="valgrind: $programs programs, $cases test cases; definitely lost $definite bytes, indirectly lost $indirect bytes; $errors errors"
echo "$summary" | tee "$logs/summary"
[[ $failed -eq 0 && $errors -eq 0 && $definite -eq 0 && $indirect -eq 0 ]]
