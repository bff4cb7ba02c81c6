#!/usr/bin/env bash
# bench.sh [build dir]: throughput benchmarks, then peak memory (maximum resident set size)
# of the engine and of the reference tool on the same files.
set -euo pipefail
build=${1:-build/release}
bench=$build/bench/binpatch/bench_binpatch
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bench" --benchmark_min_time=1

"$bench" --prepare "$work"
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
ours_lzma=$(peak "$bench" --read-lzma2 "$work/new.block" "$work/o1")
xz_lzma=$(peak sh -c "exec xz -d --format=raw --lzma2=dict=8MiB -c '$work/new.raw' > '$work/o2'")
cmp "$work/o1" "$work/new" && cmp "$work/o2" "$work/new"
ours_bs=$(peak "$bench" --apply-bsdiff "$work/old" "$work/patch1" "$work/o3")
debian_bs=$(peak bspatch "$work/old" "$work/o4" "$work/patch.bsdiff")
cmp "$work/o3" "$work/new" && cmp "$work/o4" "$work/new"

echo "input: $(stat -c %s "$work/old") bytes old, $(stat -c %s "$work/new") bytes new"
echo "patch sizes: method0 $(stat -c %s "$work/patch0"), method1 $(stat -c %s "$work/patch1"), bsdiff $(stat -c %s "$work/patch.bsdiff")"
echo "peak RSS KiB: ReadLzma2Block $ours_lzma, xz -d $xz_lzma"
echo "peak RSS KiB: ApplyBsdiffPatch (method 1) $ours_bs, bspatch $debian_bs"
