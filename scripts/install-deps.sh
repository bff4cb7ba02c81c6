#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the fuzzers and the benchmarks use.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-14 lld-14 libclang-rt-14-dev clang-format-14
  # application and tasks
  qtbase5-dev qttools5-dev-tools libqt5svg5-dev zlib1g-dev libssl-dev
  libprotobuf-dev protobuf-compiler libtomcrypt-dev libtommath-dev
  # access ACLs: libacl for root's check of who may write its installation, setfacl for its tests
  libacl1-dev acl
  # patch engine and its log library
  liblzma-dev libdivsufsort-dev libboost-dev libboost-date-time-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xz-utils gzip bsdiff openssl python3 time xdelta3 zstd
  # large real executables for the disassembly benchmark (a mingw C++ runtime DLL)
  gcc-mingw-w64-x86-64-win32-runtime
  # the end-to-end tests' release server and HTTP proxy (run by the tests, never as services);
  # binutils strips the demo's updater copies; curl is the update benchmark's reference
  nginx tinyproxy binutils curl
  # an X server, input and a window-close helper for the rows that answer the updater's window
  xvfb xdotool libxcb1-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# nginx and tinyproxy are only ever started by the tests: keep their packages from starting
# system services (Debian's policy-rc.d convention), unless the machine already decides that.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
