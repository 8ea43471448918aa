#!/usr/bin/env bash
# Runs the bash completion of wyevent on command lines typed up to their end
# and compares what it offers with what it should.
set -u
source "$1"
failures=0

# expect LINE WANTED...: completing at the end of LINE offers exactly WANTED.
expect() {
  local line=$1
  shift
  COMP_LINE=$line
  COMP_POINT=${#line}
  # Split as readline does, at blanks and at ':' and '=' kept as words.
  read -r -a COMP_WORDS <<<"$(sed -E 's/([:=])/ \1 /g' <<<"$line")"
  [[ $line == *" " || $line == *[:=] ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _wyevent
  local got="${COMPREPLY[*]}" wanted="$*"
  if [[ $got != "$wanted" ]]; then
    echo "FAIL: '$line' offers '$got', not '$wanted'"
    failures=$((failures + 1))
  fi
}

expect "wyevent " monitor send state status --help --version
expect "wyevent m" monitor
expect "wyevent monitor --j" --json
expect "wyevent monitor --c" --count=
expect "wyevent send --h" --hold --help
expect "wyevent send tns1:port=" int: bool: double: string: element:
expect "wyevent send tns1:port=d" double:
expect "wyevent send tns1:active=bool:" true false
expect "wyevent send tns1:port=int:3:" source data
expect "wyevent send tns1:port=int:3:s" source
expect "wyevent status --" --json --help
expect "wyevent state --" --json --help
expect "wyevent send --repeat "
exit $((failures > 0))
