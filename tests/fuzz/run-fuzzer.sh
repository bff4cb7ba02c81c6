#!/usr/bin/env bash
# run-fuzzer.sh <fuzzer> <corpus dir> <seconds> [<seeder>]
# A fresh corpus each run keeps CI repeatable; crashes are written next to the corpus.
set -euo pipefail
fuzzer=$1 corpus=$2 seconds=$3 seeder=${4:-}
rm -rf "$corpus" && mkdir -p "$corpus" "$corpus.artifacts"
if [ -n "$seeder" ]; then
  "$seeder" "$corpus"
fi
echo "seeds: $(ls "$corpus" | wc -l)"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
     -artifact_prefix="$corpus.artifacts/" "$corpus"
