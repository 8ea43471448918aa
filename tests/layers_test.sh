#!/usr/bin/env bash
# scripts/layers.sh on small trees: each fault alone fails, the same include
# marked by a comment passes.
#   layers_test.sh SOURCE_DIR
set -euo pipefail
script=$1/scripts/layers.sh
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

# A tree that keeps the layers: FOLDER/FILE CONTENTS...
make_tree() {
  rm -rf "${tree:?}"/*
  mkdir -p "$tree"/{platform/eventservice,include,src,common,tools,bridge,tests}
  echo '#include <glib.h>' >"$tree/platform/eventservice/event_service.h"
  echo '// hooks' >"$tree/platform/eventservice/event_service_testing.h"
  echo '// core' >"$tree/platform/eventservice/core.h"
  echo '#include <glib.h>' >"$tree/include/wyevent.h"
  printf '#include "wyevent.h"\n#include "event_service.h"\n' >"$tree/src/private.h"
  echo '#include "wyevent.h"' >"$tree/common/wyevent_args.h"
  echo '#include "wyevent_args.h"' >"$tree/tools/main.c"
  echo '#include "event_service.h"' >"$tree/bridge/bridge.h"
  printf '#include "private.h"\n#include "core.h"\n' >"$tree/tests/a_test.cpp"
}
expect() {  # pass|fail, what
  local status=0
  bash "$script" "$tree" >/dev/null 2>"$tree.err" || status=$?
  if [[ $1 == pass && $status != 0 ]] || [[ $1 == fail && $status == 0 ]]; then
    echo "layers_test: expected $1: $2" >&2
    cat "$tree.err" >&2
    exit 1
  fi
  rm -f "$tree.err"
}

make_tree
expect pass "the clean tree"
cases=(
  "src/extra.cpp|#include \"wyevent_args.h\"|an upward include"
  "bridge/filter.cpp|#include \"private.h\"|a library internal in the bridge"
  "tools/status.c|#include \"core.h\"|a platform internal in a tool"
  "bridge/watch.cpp|#include \"event_service_testing.h\"|test hooks in a program"
  "tools/more.c|#include \"bridge.h\"|half of a mutual pair"
)
for c in "${cases[@]}"; do
  IFS='|' read -r file text what <<<"$c"
  make_tree
  echo "$text" >"$tree/$file"
  if [[ $what == "half of a mutual pair" ]]; then
    echo '// commands' >"$tree/tools/commands.h"
    echo '#include "commands.h"' >"$tree/bridge/more.cpp"
  fi
  expect fail "$what"
  printf '// Why: %s.\n%s\n' "$what" "$text" >"$tree/$file"
  expect pass "$what, marked"
done
echo "layers_test: every fault is caught"
