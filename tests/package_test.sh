#!/bin/sh
# Builds the Debian packages with scripts/package.sh and unpacks them into an
# empty root with dpkg-deb -x. From that root alone it then builds a program
# with `pkg-config --cflags --libs wyevent` and with find_package(wyevent) and
# runs it, runs `wyevent status`, and runs both through the packaged wyeventd,
# started directly and, where systemd-socket-activate exists, as its socket
# unit starts it.
# Exits 77 (skipped) unless WYEVENT_PACKAGE_TEST=1, and where dpkg-buildpackage,
# debhelper or lintian is missing.
#   package_test.sh SOURCE_DIR PROGRAM.c OUT_DIR     (CC: the C compiler)
set -eu
source_dir=$1
prog=$2
out=$3
# It builds the whole project once more: only when asked (.ci/run asks).
[ "${WYEVENT_PACKAGE_TEST:-0}" = 1 ] || {
  echo "package_test: skipped; WYEVENT_PACKAGE_TEST=1 runs it"
  exit 77
}
# build-essential brings dpkg-buildpackage; debhelper and lintian come with
# scripts/setup.sh --package only.
for tool in dpkg-buildpackage dh lintian; do
  command -v $tool >/dev/null 2>&1 || {
    echo "package_test: $tool not found (scripts/setup.sh --package), skipped"
    exit 77
  }
done
fail() {
  echo "package_test: $*" >&2
  exit 1
}
work=$(mktemp -d)
daemon=
cleanup() {
  [ -z "$daemon" ] || kill "$daemon" 2>/dev/null || true
  [ -z "$daemon" ] || wait "$daemon" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

WYEVENT_PACKAGE_DIR=$out bash "$source_dir/scripts/package.sh" >"$work/package.log" 2>&1 || {
  tail -n 40 "$work/package.log" >&2
  fail "scripts/package.sh failed (log above)"
}

root=$work/root
mkdir -p "$root"
for deb in "$out"/*.deb; do
  case "$deb" in *-dbgsym_*) continue ;; esac
  dpkg-deb -x "$deb" "$root"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=$root/usr/lib/$multiarch
pcdir=$libdir/pkgconfig
[ -f "$pcdir/wyevent.pc" ] || fail "no usr/lib/$multiarch/pkgconfig/wyevent.pc in the packages"

# pkg-config sees the root as the system root; GLib is the machine's own, so
# the root borrows its directories.
for dir in include/glib-2.0 "lib/$multiarch/glib-2.0"; do
  mkdir -p "$(dirname "$root/usr/$dir")"
  [ -e "$root/usr/$dir" ] || ln -s "/usr/$dir" "$root/usr/$dir"
done
export PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_PATH="$pcdir"
cflags=$(pkg-config --cflags wyevent) || fail "pkg-config --cflags wyevent failed"
libs=$(pkg-config --libs wyevent) || fail "pkg-config --libs wyevent failed"
# shellcheck disable=SC2086 # the flags are words
${CC:-cc} -o "$work/prog" "$prog" $cflags $libs -Wl,-rpath-link,"$libdir"
LD_LIBRARY_PATH=$libdir "$work/prog" || fail "the program built with pkg-config failed"

# The same program as a CMake project with find_package(wyevent).
mkdir "$work/app"
cp "$prog" "$work/app/prog.c"
cat >"$work/app/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(app C)
find_package(wyevent 1.0 REQUIRED)
add_executable(prog prog.c)
target_link_libraries(prog PRIVATE wyevent::wyevent)
CMAKE
cmake -S "$work/app" -B "$work/app/build" -DCMAKE_PREFIX_PATH="$root/usr" >"$work/cmake.log" 2>&1 &&
  cmake --build "$work/app/build" >>"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; fail "the CMake project with find_package(wyevent) did not build"; }
LD_LIBRARY_PATH=$libdir "$work/app/build/prog" || fail "the program built with find_package failed"

wyevent=$root/usr/bin/wyevent
LD_LIBRARY_PATH=$libdir "$wyevent" status >"$work/status" || fail "wyevent status failed"
cat "$work/status"
grep -q embedded "$work/status" || fail "wyevent status does not name the embedded back-end"

wyeventd=$root/usr/sbin/wyeventd
# The packaged daemon, with the program and `wyevent status` as its clients.
socket=$work/run/socket
mkfifo "$work/ready"
LD_LIBRARY_PATH=$libdir "$wyeventd" --socket "$socket" --ready-fd 3 3>"$work/ready" \
  2>"$work/wyeventd.log" &
daemon=$!
# READY=1 on fd 3 once clients may connect; EOF if it ends first.
read -r ready <"$work/ready" || true
[ "$ready" = "READY=1" ] || { cat "$work/wyeventd.log" >&2; fail "wyeventd did not become ready"; }
export WYEVENT_SERVICE="unix:$socket"
LD_LIBRARY_PATH=$libdir "$work/prog" || fail "the program failed through wyeventd"
LD_LIBRARY_PATH=$libdir "$wyevent" status >"$work/status" ||
  fail "wyevent status through wyeventd failed"
cat "$work/status"
grep -q "$socket" "$work/status" || fail "wyevent status does not name the daemon's socket"
kill "$daemon"
wait "$daemon" || { cat "$work/wyeventd.log" >&2; fail "wyeventd did not end cleanly on SIGTERM"; }
daemon=

# As wyeventd.socket starts it: the socket made first and handed over in
# LISTEN_FDS at the first connection. The daemon must leave that socket in
# place when it ends, for the next activation.
command -v systemd-socket-activate >/dev/null 2>&1 || exit 0
socket=$work/activated/socket
mkdir "$work/activated"
LD_LIBRARY_PATH=$libdir systemd-socket-activate -l "$socket" "$wyeventd" --socket "$socket" \
  2>"$work/activated.log" &
daemon=$!
tries=0
until [ -S "$socket" ]; do
  tries=$((tries + 1))
  [ $tries -le 400 ] || fail "systemd-socket-activate made no socket"
  sleep 0.05
done
WYEVENT_SERVICE="unix:$socket" LD_LIBRARY_PATH=$libdir "$work/prog" ||
  { cat "$work/activated.log" >&2; fail "the program failed through the activated wyeventd"; }
kill "$daemon"
wait "$daemon" || { cat "$work/activated.log" >&2; fail "the activated wyeventd did not end cleanly"; }
daemon=
[ -S "$socket" ] || fail "wyeventd removed the socket it was handed"
