#!/usr/bin/env bash
# Builds the Debian packages (libwyevent1, libwyevent-dev, wyeventd,
# wyevent-tools) from a copy of the source tree and checks them with lintian;
# the .deb files end up in build/packages/.
#   scripts/package.sh                 the packages, without running the suite
#   WYEVENT_PACKAGE_CHECK=1 scripts/package.sh   and the suite inside the build
# WYEVENT_PACKAGE_JOBS sets the build's parallelism (default 4), WYEVENT_PACKAGE_DIR
# where the packages go.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --package

out=${WYEVENT_PACKAGE_DIR:-$PWD/build/packages}
version=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' debian/changelog)
src=$out/src/libwyevent-$version

# dpkg-buildpackage works inside the tree it builds and writes beside it: a
# fresh copy keeps both the checkout and its build/ out of the way.
rm -rf "$out"
mkdir -p "$src"
tar --exclude='./build*' --exclude=./.git --exclude=./.cache -cf - . | tar -xf - -C "$src"

bash scripts/symbols.sh --check

# The suite runs inside the package build only when asked (it runs in CI
# anyway); the nocheck profile then leaves out its build dependencies too.
options="parallel=${WYEVENT_PACKAGE_JOBS:-4}"
profile_args=()
if [[ "${WYEVENT_PACKAGE_CHECK:-0}" != 1 ]]; then
  options+=" nocheck"
  profile_args=(-Pnocheck)
fi

(cd "$src" && DEB_BUILD_OPTIONS="$options" dpkg-buildpackage -us -uc -b "${profile_args[@]}")
mv "$out"/src/*.deb "$out"/src/*.changes "$out"/src/*.buildinfo "$out"/
rm -rf "$out/src"

# Errors fail the build; warnings and the rest are shown.
lintian --fail-on error --info "$out"/*.changes
ls -1 "$out"/*.deb
