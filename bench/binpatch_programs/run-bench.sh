#!/usr/bin/env bash
# run-bench.sh <build dir>: runs every program benchmark in a process of its own, so that the
# peak_rss_MiB counter belongs to that benchmark alone.
set -euo pipefail
bin=${1:-build/release}/bench/binpatch_programs/bench_programs
for name in BM_BuildProgram 'BM_Encode/' 'BM_WriteStreams/' 'BM_ReadStreams/' 'BM_Assemble/' \
            'BM_Pipeline/'; do
  "$bin" --benchmark_filter="^$name" 2>/dev/null | grep '^BM_'
done
