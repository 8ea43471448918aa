#!/usr/bin/env bash
# Builds the reference manual (Doxygen, from include/wyevent.h and the pages
# in docs/) into build/docs/html. Any warning fails it: an undocumented
# symbol, parameter or return value, or a reference that leads nowhere. The
# warnings are kept in build/docs/warnings.log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --package

out=${WYEVENT_DOCS_DIR:-build/docs}
rm -rf "$out"
mkdir -p "$out"
WYEVENT_DOCS_DIR=$out WYEVENT_VERSION=$(sed -n 's/^project(wyevent VERSION \([0-9.]*\).*/\1/p' \
  CMakeLists.txt) doxygen Doxyfile
if [[ -s "$out/warnings.log" ]]; then
  cat "$out/warnings.log" >&2
  echo "docs.sh: $(wc -l <"$out/warnings.log") warning lines (above); the manual is incomplete" >&2
  exit 1
fi
echo "docs.sh: $out/html/index.html"
