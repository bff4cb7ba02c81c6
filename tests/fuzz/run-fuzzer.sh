#!/usr/bin/env bash
# run-fuzzer.sh <fuzzer> <corpus dir> <seconds> [<seeder> [<regressions dir>]]
# The corpus is kept between runs, so each run goes on from what the last one found; the seeds
# are written into it again each time. The regression inputs are read as a second corpus (the
# fuzzer writes only to the first). Crashes are written next to the corpus.
set -euo pipefail
fuzzer=$1 corpus=$2 seconds=$3 seeder=${4:-} regressions=${5:-}
mkdir -p "$corpus" "$corpus.artifacts"
if [ -n "$seeder" ]; then
  "$seeder" "$corpus"
fi
echo "corpus: $(ls "$corpus" | wc -l) inputs"
dirs=("$corpus")
if [ -n "$regressions" ]; then
  dirs+=("$regressions")
fi
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
     -artifact_prefix="$corpus.artifacts/" "${dirs[@]}"
