#!/usr/bin/env bash
# Writes debian/libwyevent1.symbols from the version scripts of the libraries
# the package ships: src/libwyevent.map and the platform stand-ins' maps. Every
# name of every version node, and the node itself, as NAME@NODE; the names of
# a script without nodes (the stand-ins') as NAME@Base. A name already in the
# file keeps the version it first appeared in; a new one gets the version at
# the top of debian/changelog.
#   scripts/symbols.sh           rewrite the file
#   scripts/symbols.sh --check   exit 1, showing the difference, when it is stale
set -euo pipefail
cd "$(dirname "$0")/.."

symbols=debian/libwyevent1.symbols
# Each library's version script and soname, in the file's order.
libraries=(
  "src/libwyevent.map libwyevent.so.1"
  "platform/eventservice/event2.map libevent2.so"
  "platform/wypackage/wypackage.map libwypackage.so.1"
  "platform/xmlnode/xmlnode.map libxmlnode.so"
)
version=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' debian/changelog)
version=${version%-*} # the upstream part: symbols outlive Debian revisions
[[ -n "$version" ]] || { echo "symbols.sh: no version in debian/changelog" >&2; exit 1; }

# NAME@NODE, one a line, from a map: nodes open with "NODE {" (or a bare "{",
# the node "Base"), names sit in their global: part and end with ";".
names_of() {
  awk '
  { sub(/#.*/, ""); sub(/\/\*.*\*\//, "") }
  /^[[:space:]]*\{/ { node = "Base"; scope = "global"; next }
  /^[[:space:]]*[A-Za-z_][A-Za-z0-9_.]*[[:space:]]*\{/ {
    node = $1; sub(/\{.*/, "", node); scope = "global"; print node "@" node; next
  }
  /^[[:space:]]*\}/ { node = ""; next }
  /global:/ { scope = "global"; sub(/.*global:/, "") }
  /local:/ { scope = "local"; sub(/.*local:/, "") }
  node != "" && scope == "global" {
    n = split($0, parts, ";")
    for (i = 1; i <= n; i++) {
      name = parts[i]; gsub(/[[:space:]]/, "", name)
      if (name != "" && name !~ /^\*/) print name "@" node
    }
  }' "$1" | LC_ALL=C sort -u
}

# The version each name of each library first appeared in, by "SONAME NAME".
declare -A known=()
if [[ -f "$symbols" ]]; then
  soname=
  while IFS= read -r line; do
    case "$line" in
      " "*) read -r name ver <<<"$line"; [[ "$name" == *@* ]] && known["$soname $name"]=$ver ;;
      "*"* | "") ;;
      *) soname=${line%% *} ;;
    esac
  done <"$symbols"
fi

render() {
  local entry map soname name
  for entry in "${libraries[@]}"; do
    read -r map soname <<<"$entry"
    echo "$soname libwyevent1 #MINVER#"
    [[ "$soname" == libwyevent.so.1 ]] && echo "* Build-Depends-Package: libwyevent-dev"
    for name in $(names_of "$map"); do
      echo " $name ${known["$soname $name"]:-$version}"
    done
  done
}

if [[ "${1:-}" == "--check" ]]; then
  if ! diff -u "$symbols" <(render); then
    echo "symbols.sh: $symbols is out of date with the version scripts; run scripts/symbols.sh" >&2
    exit 1
  fi
else
  render >"$symbols.tmp"
  mv "$symbols.tmp" "$symbols"
fi
