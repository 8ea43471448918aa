#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# they are missing. As root it runs apt-get; otherwise it prints the command
# to run and stops. Safe to run again.
#   scripts/setup.sh            what the library, tests and demo need
#   scripts/setup.sh --bench    and what the benchmarks compare against
#   scripts/setup.sh --package  and what building the Debian packages and docs needs
set -euo pipefail

packages=(build-essential cmake pkg-config binutils libglib2.0-dev googletest libgtest-dev
          libgmock-dev clang libclang-rt-14-dev valgrind util-linux libjson-glib-dev
          libmosquitto-dev mosquitto mosquitto-clients openssl python3)
for arg in "$@"; do
  case "$arg" in
    --bench) packages+=(libbenchmark-dev libzmq3-dev libxml2-dev dbus-daemon) ;;
    --package) packages+=(debhelper dpkg-dev fakeroot lintian doxygen) ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "Missing packages. Run as root:" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi
