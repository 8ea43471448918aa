#!/bin/sh
# Installs the library as a distribution would, to /usr with the multiarch
# libdir, staged under DESTDIR; then builds and runs a C program against the
# stage twice: with nothing but `pkg-config --cflags --libs wyevent`, and as a
# CMake project with find_package(wyevent).
#   install_test.sh SOURCE_DIR PROGRAM.c      (CC and CXX: the compilers)
set -eu
source_dir=$1
prog=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "install_test: $*" >&2
  exit 1
}

cmake -S "$source_dir" -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
  -DWYEVENT_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$work/build" --target wyevent >/dev/null
stage=$work/stage
for component in Runtime Development; do
  DESTDIR=$stage cmake --install "$work/build" --component "$component" >/dev/null
done
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$work/build/CMakeCache.txt")
case "$libdir" in
  lib/*-*) ;;
  *) fail "expected a multiarch libdir under /usr, got '$libdir'" ;;
esac
pcdir=$stage/usr/$libdir/pkgconfig
[ -f "$pcdir/wyevent.pc" ] || fail "no $libdir/pkgconfig/wyevent.pc in the stage"

# pkg-config sees the stage as the system root; GLib is the machine's own,
# so the stage borrows its directories.
for dir in include/glib-2.0 "$libdir/glib-2.0"; do
  mkdir -p "$(dirname "$stage/usr/$dir")"
  ln -s "/usr/$dir" "$stage/usr/$dir"
done
export PKG_CONFIG_SYSROOT_DIR="$stage" PKG_CONFIG_PATH="$pcdir"
[ "$(pkg-config --variable=pcfiledir wyevent)" = "$pcdir" ] || fail "wyevent.pc not found in the stage"
cflags=$(pkg-config --cflags wyevent)
libs=$(pkg-config --libs wyevent)
case "$cflags" in
  *wyevent-platform*) fail "--cflags names the platform's headers: $cflags" ;;
esac
case "$libs" in
  *-lxmlnode* | *-lwypackage* | *-levent2*) fail "--libs names the platform libraries: $libs" ;;
esac
# shellcheck disable=SC2086 # the flags are words
${CC:-cc} -o "$work/pkg-config-prog" "$prog" $cflags $libs
LD_LIBRARY_PATH="$stage/usr/$libdir" "$work/pkg-config-prog"
unset PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_PATH

mkdir "$work/app"
cp "$prog" "$work/app/prog.c"
cat >"$work/app/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(app LANGUAGES C)
find_package(wyevent 1.0 REQUIRED)
add_executable(prog prog.c)
target_link_libraries(prog PRIVATE wyevent::wyevent)
CMAKE
cmake -S "$work/app" -B "$work/app/build" -DCMAKE_PREFIX_PATH="$stage/usr" >/dev/null
cmake --build "$work/app/build" >/dev/null
LD_LIBRARY_PATH="$stage/usr/$libdir" "$work/app/build/prog"
# A version of another major is refused.
sed -i 's/find_package(wyevent 1.0 REQUIRED)/find_package(wyevent 2.0 REQUIRED)/' "$work/app/CMakeLists.txt"
if cmake -S "$work/app" -B "$work/app/build2" -DCMAKE_PREFIX_PATH="$stage/usr" >/dev/null 2>&1; then
  fail "find_package(wyevent 2.0) accepted version 1"
fi

# Asked for, the .pc files find their prefix from where they are, wherever
# the tree is moved to.
cmake "$work/build" -DWYEVENT_RELOCATABLE_PKGCONFIG=ON >/dev/null
DESTDIR=$work/moved cmake --install "$work/build" --component Development >/dev/null
mv "$work/moved/usr" "$work/elsewhere"
PKG_CONFIG_PATH=$work/elsewhere/$libdir/pkgconfig
export PKG_CONFIG_PATH
case "$(pkg-config --cflags-only-I wyevent)" in
  "-I$work/elsewhere/$libdir/pkgconfig/../../../include"*) ;;
  *) fail "relocatable wyevent.pc: $(pkg-config --cflags-only-I wyevent)" ;;
esac
echo "install_test: pkg-config and find_package programs ran against /usr in the stage"
