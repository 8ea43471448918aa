#!/bin/sh
# A build from source as a packager configures it: warnings are not errors
# unless asked for, and CTest's BUILD_TESTING=OFF leaves the tests out.
#   build_options_test.sh SOURCE_DIR
set -eu
source_dir=$1
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
cmake -S "$source_dir" -B "$build" -DBUILD_TESTING=OFF -DWYEVENT_BUILD_EXAMPLES=OFF >/dev/null
fail() {
  echo "build_options_test: $*" >&2
  exit 1
}
grep -q '^WYEVENT_WERROR:BOOL=OFF$' "$build/CMakeCache.txt" || fail "WYEVENT_WERROR is not OFF by default"
# Plain -Werror only: a packager's own flags may hold -Werror=format-security.
if grep -Eq -- '-Werror( |$)' "$build/src/CMakeFiles/wyevent.dir/flags.make"; then
  fail "-Werror in the library's flags by default"
fi
[ ! -e "$build/tests" ] || fail "BUILD_TESTING=OFF still configures tests/"
echo "build_options_test: defaults are fine"
