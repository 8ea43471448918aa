#!/bin/sh
# Runs a command against a wyeventd of its own, in a temporary directory:
#   daemon_fixture.sh WYEVENTD COMMAND [ARGUMENTS...]
# The command sees WYEVENT_SERVICE=unix:DIR/socket (and WYEVENTD_SOCKET=DIR/socket);
# the daemon is stopped and the directory removed however the command ends.
# Its exit status is the command's; the daemon's log is shown when it fails.
set -u
daemon=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/wyeventd.XXXXXX") || exit 1
"$daemon" --socket "$dir/socket" 2>"$dir/log" &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# Ready within 60 s even on a loaded machine under valgrind.
tries=0
until grep -q "wyeventd: ready on" "$dir/log" 2>/dev/null; do
  if ! kill -0 "$pid" 2>/dev/null || [ "$tries" -ge 6000 ]; then
    echo "daemon_fixture: wyeventd did not start:" >&2
    cat "$dir/log" >&2
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.01
done
status=0
WYEVENT_SERVICE="unix:$dir/socket" WYEVENTD_SOCKET="$dir/socket" "$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "daemon_fixture: wyeventd's log:" >&2
  cat "$dir/log" >&2
fi
exit "$status"
