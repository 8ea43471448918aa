#!/bin/sh
# Builds and runs every program of a Markdown file that says what it prints,
# and compares what it prints with what the file says.
#
# The convention: a fenced block opened with ```c is a program; a later fenced
# block opened with ```text prints holds, to the byte (with a final newline),
# what the last such program writes to standard output. A ```c block that no
# "text prints" block follows is not built. Each program is compiled with
# $CC and the flags given after the file, run in a scratch directory, and
# must exit with 0 within 60 seconds.
#   readme_test.sh FILE.md CFLAGS-AND-LIBS...
set -eu
file=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Splits the file into work/N.c and work/N.out, one pair per claimed output.
awk -v dir="$work" '
  /^```/ && fence == "" {
    fence = $0
    if ($0 == "```c") { code = dir "/next.c"; printf "" > code; into = code }
    else if ($0 == "```text prints" && code != "") {
      n++
      close(code)
      system("mv " code " " dir "/" n ".c")
      code = ""
      into = dir "/" n ".out"
      printf "" > into
    } else into = ""
    next
  }
  /^```$/ && fence != "" { fence = ""; if (into != "") close(into); into = ""; next }
  into != "" { print > into }
' "$file"
rm -f "$work/next.c"

count=0
for source in "$work"/*.c; do
  [ -e "$source" ] || break
  n=$(basename "$source" .c)
  count=$((count + 1))
  # shellcheck disable=SC2068 # the flags are words
  ${CC:-cc} -o "$work/$n" "$source" "$@"
  mkdir "$work/run$n"
  if ! (cd "$work/run$n" && timeout 60 "$work/$n" >"$work/$n.got"); then
    echo "readme_test: program $n of $file failed or timed out" >&2
    exit 1
  fi
  if ! cmp -s "$work/$n.out" "$work/$n.got"; then
    echo "readme_test: program $n of $file prints something else:" >&2
    diff -u "$work/$n.out" "$work/$n.got" >&2 || true
    exit 1
  fi
done
[ "$count" -gt 0 ] || { echo "readme_test: no program with its output in $file" >&2; exit 1; }
echo "readme_test: $count program(s) of $file print what it says"
