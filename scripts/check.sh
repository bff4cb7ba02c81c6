#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three ways:
#   build/release  optimised build, all tests
#   build/asan     AddressSanitizer + UndefinedBehaviorSanitizer build, all tests but the
#                  end-to-end crash and hostile-release tables (label e2e_tables)
#   build/fuzz     clang-14 libFuzzer targets, each run for FUZZ_SECONDS (default 20)
# Set CHECK_ONLY=release|asan|fuzz to run one of them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh
bash scripts/check-format.sh

jobs=$(nproc)
only=${CHECK_ONLY:-}
fuzz_seconds=${FUZZ_SECONDS:-20}
passed=0 failed=0

run_ctest() {
  local dir=$1 log
  shift
  log=$(mktemp)
  set +e
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  rm -f "$log"
  if [ -z "$line" ] || [ "$total" -eq 0 ]; then
    echo "check: no tests ran in $dir" >&2
    exit 1
  fi
  passed=$((passed + total - bad)) failed=$((failed + bad))
  if [ "$rc" -ne 0 ]; then
    echo "check: $passed passed, $failed failed"
    exit "$rc"
  fi
}

configure_build() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
}

# The optimised and sanitizer builds carry line tables and function names only (-g1): enough for
# every backtrace and sanitizer report, the same code as with -g, and a good deal less to compile
# and link.
if [ -z "$only" ] || [ "$only" = release ]; then
  configure_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  run_ctest build/release
fi

if [ -z "$only" ] || [ "$only" = asan ]; then
  configure_build build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
    -DCMAKE_C_FLAGS_DEBUG="-g1 -O1" -DUPDATE_SANITIZE=ON -DUPDATE_BENCHMARKS=OFF
  # The end-to-end crash and hostile-release tables run in the optimised build only.
  run_ctest build/asan -LE e2e_tables
fi

if [ -z "$only" ] || [ "$only" = fuzz ]; then
  configure_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DFUZZ_SECONDS="$fuzz_seconds"
  if [ -n "$(ctest --test-dir build/fuzz -N | grep -E '^ +Test +#')" ]; then
    run_ctest build/fuzz
  fi
fi

echo "check: $passed passed, $failed failed"
