#!/usr/bin/env bash
# Writes debian/libwyevent1.symbols from the version script src/libwyevent.map:
# every name of every version node, and the node itself, as NAME@NODE. A name
# already in the file keeps the version it first appeared in; a new one gets
# the version at the top of debian/changelog.
#   scripts/symbols.sh           rewrite the file
#   scripts/symbols.sh --check   exit 1, showing the difference, when it is stale
set -euo pipefail
cd "$(dirname "$0")/.."

map=src/libwyevent.map
symbols=debian/libwyevent1.symbols
version=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' debian/changelog)
version=${version%-*} # the upstream part: symbols outlive Debian revisions
[[ -n "$version" ]] || { echo "symbols.sh: no version in debian/changelog" >&2; exit 1; }

# NAME@NODE, one a line, from the map: nodes open with "NODE {", names sit in
# their global: part and end with ";".
names=$(awk '
  { sub(/#.*/, ""); sub(/\/\*.*\*\//, "") }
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
      if (name != "") print name "@" node
    }
  }' "$map" | LC_ALL=C sort -u)

declare -A known=()
if [[ -f "$symbols" ]]; then
  while read -r name ver; do
    [[ "$name" == *@* ]] && known[$name]=$ver
  done < <(grep '^ ' "$symbols" || true)
fi

render() {
  echo "libwyevent.so.1 libwyevent1 #MINVER#"
  echo "* Build-Depends-Package: libwyevent-dev"
  local name
  for name in $names; do
    echo " $name ${known[$name]:-$version}"
  done
}

if [[ "${1:-}" == "--check" ]]; then
  if ! diff -u "$symbols" <(render); then
    echo "symbols.sh: $symbols is out of date with $map; run scripts/symbols.sh" >&2
    exit 1
  fi
else
  render >"$symbols.tmp"
  mv "$symbols.tmp" "$symbols"
fi
