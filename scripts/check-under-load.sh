#!/usr/bin/env bash
# Runs the built tests on two cores beside two busy loops on the same cores, to bring out the
# races a quiet machine hides: a test that reads what another process has not finished writing
# passes alone and fails now and then here. Run scripts/check.sh first; this builds nothing.
#   LOAD_CORES  the cores the tests and the loops share (default 0,1)
#   REPEAT      how many times each optimised test runs, stopping at its first failure (default 3)
#   CHECK_ONLY  release|asan: one of the two builds (the sanitizer build runs each test once)
set -euo pipefail
cd "$(dirname "$0")/.."

cores=${LOAD_CORES:-0,1}
repeat=${REPEAT:-3}
only=${CHECK_ONLY:-}

loops=()
stop_loops() {
  if [ "${#loops[@]}" -gt 0 ]; then
    kill "${loops[@]}" 2>/dev/null || true
  fi
}
trap stop_loops EXIT
for _ in 1 2; do
  taskset -c "$cores" sh -c 'while :; do :; done' &
  loops+=($!)
done

jobs=$(taskset -c "$cores" nproc)
run() {
  local start=$SECONDS
  echo "== $* (cores $cores, two busy loops beside)"
  taskset -c "$cores" ctest --output-on-failure -j "$jobs" "$@"
  echo "== $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s"
}

if [ -z "$only" ] || [ "$only" = release ]; then
  run --test-dir build/release --repeat until-fail:"$repeat"
fi
if [ -z "$only" ] || [ "$only" = asan ]; then
  run --test-dir build/asan -LE e2e_tables
fi
