#!/usr/bin/env bash
# Runs the built tests on two cores beside two busy loops on the same cores, to bring out the
# races a quiet machine hides: a test that reads what another process has not finished writing
# passes alone and fails now and then here. Run scripts/check.sh first; this builds nothing.
#   LOAD_CORES  the cores the tests and the loops share (default 0,1)
#   REPEAT      how many times each optimised test runs, stopping at its first failure (default 3)
#   CHECK_ONLY  release|asan: one of the two builds (the sanitizer build runs each test once)
#   HOLD_FILES_MS  holds back each file that a helper process of the tests makes (the shells,
#               Python, nginx, tinyproxy; not the updater, not the test programs) for that many
#               milliseconds after it is made: it exists empty, or under its temporary name, for
#               that long. The optimised tests only (the sanitizer runtime must come first in a
#               program, before any preloaded library). HOLD_FILES_LOG=<file> lists what was held.
set -euo pipefail
cd "$(dirname "$0")/.."

cores=${LOAD_CORES:-0,1}
repeat=${REPEAT:-3}
only=${CHECK_ONLY:-}

loops=()
holddir=
stop_loops() {
  if [ "${#loops[@]}" -gt 0 ]; then
    kill "${loops[@]}" 2>/dev/null || true
  fi
  if [ -n "$holddir" ]; then
    rm -rf "$holddir"
  fi
}
trap stop_loops EXIT
for _ in 1 2; do
  taskset -c "$cores" sh -c 'while :; do :; done' &
  loops+=($!)
done

hold=${HOLD_FILES_MS:-0}
held=
if [ "$hold" -gt 0 ]; then
  if [ "$only" = asan ]; then
    echo "check-under-load: HOLD_FILES_MS runs the optimised tests only" >&2
    exit 1
  fi
  only=release
  built=$PWD/build/release/tests/support/libholdfiles_preload.so
  if [ ! -f "$built" ]; then
    echo "check-under-load: $built is missing; build the tests first (scripts/check.sh)" >&2
    exit 1
  fi
  # A copy every user can load: the tests run helpers as other users too, and a checkout may lie
  # where they cannot reach (below /root).
  holddir=$(mktemp -d)
  chmod 755 "$holddir"
  preload=$holddir/libholdfiles_preload.so
  install -m 755 "$built" "$preload"
  # Not helpers: ctest itself, everything built here (the test programs), the updater wherever a
  # test installed it, and the drivers that tests copy out of the build tree.
  export LD_PRELOAD="$preload${LD_PRELOAD:+:$LD_PRELOAD}" HOLD_FILES_MS="$hold"
  HOLD_FILES_SKIP="$(pwd -P)/build:$(readlink -f "$(command -v ctest)"):update:*_driver"
  export HOLD_FILES_SKIP
  held=", each helper's file held $hold ms"
fi

jobs=$(taskset -c "$cores" nproc)
run() {
  local start=$SECONDS
  echo "== $* (cores $cores, two busy loops beside$held)"
  taskset -c "$cores" ctest --output-on-failure -j "$jobs" "$@"
  echo "== $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s"
}

if [ -z "$only" ] || [ "$only" = release ]; then
  run --test-dir build/release --repeat until-fail:"$repeat"
fi
if [ -z "$only" ] || [ "$only" = asan ]; then
  run --test-dir build/asan -LE e2e_tables
fi
