#!/bin/sh
# Installs the build tree into a scratch prefix, then builds and runs a C
# program with nothing but pkg-config's flags for wyevent.
set -eu
build=$1
prog=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name wyevent.pc -exec dirname {} \; | head -n 1)
export PKG_CONFIG_PATH="$libdir"
${CC:-cc} -o "$prefix/prog" "$prog" $(pkg-config --cflags --libs wyevent)
LD_LIBRARY_PATH="$(dirname "$libdir")" "$prefix/prog"
