#!/usr/bin/env bash
# Checks which folder's code includes which: the layers go platform/, then
# the library (include/, src/), then common/, then the programs (daemon/,
# tools/, bridge/), then what tests, fuzzes, benchmarks or shows them (tests/,
# */tests/, fuzz/, bench/, examples/). It fails on
#   - an include of a higher layer,
#   - two folders that include each other,
#   - a private header included from outside the folders it serves: src/'s
#     headers serve the library and its tests; the platform's serve the
#     platform, the daemon and the tests, but for its public headers; and
#     event_service_testing.h (and event_service_control.h, which holds it)
#     serves no program.
# An include with a // comment directly above it (other includes between
# allowed), saying why, is an exception: it is listed, never a failure.
#   scripts/layers.sh          the tree this script is in
#   scripts/layers.sh DIR      another tree of the same shape
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  sources=$(git ls-files -co --exclude-standard -- '*.c' '*.cpp' '*.h')
else
  sources=$(find . -path ./build -prune -o \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) \
    -type f -print | sed 's|^\./||')
fi
# Files deleted from the working tree but still known to git are passed over.
sources=$(while read -r f; do [[ -f "$f" ]] && echo "$f"; done <<<"$sources")

# Every header by its base name (the tree's names are unique), then every
# quoted or angled include of one of them: "FILE LINE MARKED HEADER".
includes=$(awk '
  FNR == 1 { marked = 0 }
  /^[ \t]*#[ \t]*include[ \t]*["<]/ {
    name = $0
    sub(/^[ \t]*#[ \t]*include[ \t]*["<]/, "", name)
    sub(/[">].*$/, "", name)
    n = split(name, parts, "/")
    print FILENAME, FNR, marked, parts[n]
    next
  }
  /^[ \t]*\/\// { marked = 1; next }
  { marked = 0 }
' $sources)
headers=$(grep '\.h$' <<<"$sources")

# The folder a file belongs to, as the layers see it.
folder() {
  case $1 in
    */tests/*) echo "${1%%/tests/*}/tests" ;;
    */*) echo "${1%%/*}" ;;
    *) echo "." ;;
  esac
}
rank() {
  case $1 in
    platform) echo 0 ;;
    include | src) echo 1 ;;
    common) echo 2 ;;
    daemon | tools | bridge) echo 3 ;;
    *) echo 4 ;;  # tests, */tests, fuzz, bench, examples, the top
  esac
}
is_test_side() {
  case $1 in
    tests | */tests | fuzz | bench) return 0 ;;
    *) return 1 ;;
  esac
}
# Whether a header of folder to, named name, may be included from folder from.
private_ok() {
  local from=$1 to=$2 name=$3
  [[ "$from" == "$to" ]] && return 0
  is_test_side "$from" && return 0
  case $to:$name in
    src:*) return 1 ;;
    platform:event_service_testing.h | platform:event_service_control.h) return 1 ;;
    platform:event_service.h | platform:event_service_watch.h | platform:xmlnode.h | \
      platform:wypackage.h) return 0 ;;
    platform:*) [[ "$from" == daemon ]] ;;
    *) return 0 ;;
  esac
}

declare -A where edges
while read -r h; do where[$(basename "$h")]=$h; done <<<"$headers"

failures=0 exceptions=0
report() {  # kind file line marked text
  if [[ $4 == 1 ]]; then
    exceptions=$((exceptions + 1))
    echo "layers: exception ($1): $2:$3 $5"
  else
    failures=$((failures + 1))
    echo "layers: FAILED ($1): $2:$3 $5" >&2
  fi
}
while read -r file line marked name; do
  [[ -n "${file:-}" ]] || continue
  target=${where[$name]:-}
  [[ -n "$target" ]] || continue  # a system header
  from=$(folder "$file") to=$(folder "$target")
  [[ "$from" == "$to" ]] && continue
  [[ $marked == 1 ]] || edges["$from>$to"]="$file:$line"
  if (($(rank "$from") < $(rank "$to"))); then
    report "upward" "$file" "$line" "$marked" "$from/ includes $target"
  fi
  if ! private_ok "$from" "$to" "$name"; then
    report "private" "$file" "$line" "$marked" "$from/ includes $target, not meant for it"
  fi
done <<<"$includes"

for edge in "${!edges[@]}"; do
  a=${edge%%>*} b=${edge##*>}
  if [[ -n "${edges["$b>$a"]:-}" && "$a" < "$b" ]]; then
    failures=$((failures + 1))
    echo "layers: FAILED (mutual): $a/ and $b/ include each other (${edges[$edge]}, ${edges["$b>$a"]})" >&2
  fi
done

echo "layers: $(wc -l <<<"$includes") includes read; $failures failures, $exceptions exceptions marked by a comment"
((failures == 0))
