#!/usr/bin/env bash
# run-regressions.sh <replay> <scratch dir> <seeder or ""> [<regressions dir>]
# Replays the seeds (written afresh by the seeder) and the kept regression inputs through the
# target's plain-main build.
set -euo pipefail
replay=$1 scratch=$2 seeder=$3 regressions=${4:-}
inputs=()
if [ -n "$seeder" ]; then
  rm -rf "$scratch" && mkdir -p "$scratch"
  "$seeder" "$scratch"
  inputs+=("$scratch")
fi
if [ -n "$regressions" ]; then
  inputs+=("$regressions")
fi
exec "$replay" "${inputs[@]}"
