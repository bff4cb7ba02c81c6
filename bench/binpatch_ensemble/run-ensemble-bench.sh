#!/usr/bin/env bash
# run-ensemble-bench.sh [BUILD_DIR] [FUNCTIONS]
# Builds two versions of a large generated program (x86-64 and i386 ELF, several MB each) with
# clang-14, then measures with /usr/bin/time (best of 3 runs; peak RSS in KiB):
#   ApplyEnsembleFiles against bspatch for the same old -> new pair,
#   UnpackPreprocessedLzma (plain and dis-and-diff) against xz -d of the same file,
#   patch sizes of the tests' writer (labels aligned with the old ones; the writer line also shows
#   the size with independent numbering and what the label-index tables cost) against bsdiff, xdelta3 -9
#   and zstd --patch-from -19.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/release}
functions=${2:-12000}
tool=$build/bench/binpatch_ensemble/ensemble_tool
[ -x "$tool" ] || { echo "build ensemble_tool first ($tool)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$here/genprogram.py" "$functions" > "$work/old.c"
python3 "$here/genprogram.py" "$functions" --variant > "$work/new.c"
flags="-O1 -ffreestanding -fno-builtin -fno-stack-protector -nostdlib -fuse-ld=lld -fPIE -pie"
for arch in x86_64 i386; do
  for v in old new; do
    clang-14 -target $arch-linux-gnu $flags "$work/$v.c" -o "$work/$arch-$v" &
  done
done
wait

# best_of3 OUT_VAR_PREFIX command... : sets ${prefix}_s (seconds) and ${prefix}_kb (peak RSS)
best_of3() {
  local prefix=$1; shift
  local best_s="" best_kb=""
  for _ in 1 2 3; do
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; return 1; }
    read -r s kb < "$work/time"
    if [ -z "$best_s" ] || awk "BEGIN{exit !($s < $best_s)}"; then best_s=$s; fi
    if [ -z "$best_kb" ] || [ "$kb" -lt "$best_kb" ]; then best_kb=$kb; fi
  done
  printf -v "${prefix}_s" '%s' "$best_s"
  printf -v "${prefix}_kb" '%s' "$best_kb"
}
ratio() { awk "BEGIN{ if ($2 == 0) print \"n/a\"; else printf \"%.2f\", $1 / $2 }"; }
size() { stat -c %s "$1"; }

for arch in x86_64 i386; do
  old=$work/$arch-old new=$work/$arch-new
  echo "== $arch: old $(size "$old") bytes, new $(size "$new") bytes"
  "$tool" patch-stats "$old" "$new" "$work/ens.patch" | sed 's/^/   writer: /'
  bsdiff "$old" "$new" "$work/bs.patch"
  xdelta3 -9 -f -e -s "$old" "$new" "$work/xd.patch"
  zstd -q -f -19 --patch-from="$old" "$new" -o "$work/zs.patch" 2>/dev/null
  ens=$(size "$work/ens.patch") bs=$(size "$work/bs.patch") xd=$(size "$work/xd.patch") zs=$(size "$work/zs.patch")
  echo "   patch bytes: ensemble $ens, bsdiff $bs ($(ratio "$ens" "$bs")x), xdelta3 -9 $xd ($(ratio "$ens" "$xd")x), zstd -19 $zs ($(ratio "$ens" "$zs")x)"

  best_of3 apply "$tool" apply "$old" "$work/ens.patch" "$work/ens.out"
  cmp "$work/ens.out" "$new"
  best_of3 bspatch bspatch "$old" "$work/bs.out" "$work/bs.patch"
  cmp "$work/bs.out" "$new"
  inputs_kb=$(( ($(size "$old") + $(size "$new")) / 1024 ))
  echo "   apply: ensemble ${apply_s}s ${apply_kb}KiB, bspatch ${bspatch_s}s ${bspatch_kb}KiB;" \
       "time $(ratio "$apply_s" "$bspatch_s")x bspatch, RSS $(ratio "$apply_kb" "$bspatch_kb")x bspatch," \
       "RSS $(ratio "$apply_kb" "$inputs_kb")x old+new"

  "$tool" compress "$new" "$work/plain.lz" plain
  "$tool" compress "$new" "$work/pre.lz" preprocess
  xz -9 -k -c "$new" > "$work/new.xz"
  best_of3 unplain "$tool" unpack "$work/plain.lz" "$work/plain.out"
  cmp "$work/plain.out" "$new"
  best_of3 unpre "$tool" unpack "$work/pre.lz" "$work/pre.out"
  cmp "$work/pre.out" "$new"
  best_of3 xzd sh -c "xz -d -c '$work/new.xz' > '$work/xz.out'"
  echo "   container bytes: plain $(size "$work/plain.lz"), dis-and-diff $(size "$work/pre.lz"), xz -9 $(size "$work/new.xz")"
  echo "   unpack: plain ${unplain_s}s ${unplain_kb}KiB, dis-and-diff ${unpre_s}s ${unpre_kb}KiB, xz -d ${xzd_s}s ${xzd_kb}KiB;" \
       "plain $(ratio "$unplain_s" "$xzd_s")x xz -d, dis-and-diff $(ratio "$unpre_s" "$xzd_s")x xz -d"
done
