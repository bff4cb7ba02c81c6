#!/usr/bin/env bash
# run-realpairs.sh [--cache DIR] [--build DIR] [--runs N] [--only NAME[,NAME...]] [--fetch-only]
#
# The patch engine on real update pairs: two neighbouring versions of Debian 12 packages
# (x86-64 and i386 ELF libraries and programs, a PE32+ EFI application), fetched with
# `apt-get download` into a cache outside the repository and unpacked with `dpkg-deb -x`.
# For every pair it makes an ensemble patch (the tests' writer, through ensemble_tool), a bsdiff,
# an xdelta3 and a zstd --patch-from patch, and the two containers of the new file (directive 1:
# plain LZMA2, directive 2: disassembled and diffed), checks every output with cmp, then times
# whole processes, the engine and its peer in turn (A B A B ...), and prints medians and ratios:
#   ensemble apply against bspatch, xdelta3 -d and zstd -d --patch-from;
#   container unpack (directive 1 and 2) against xz -d of `xz -9` of the same file;
#   peak RSS of every command, and the apply's against old + new file sizes.
# Not run by CI: it needs the network (once) and takes minutes.
#
# i386 packages come through a private apt list and state directory under the cache, so the
# machine's own apt settings and architectures stay as they are.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/update-bench-debpairs
build=$here/../../build/release
runs=5
only=""
fetch_only=0
while [ $# -gt 0 ]; do
  case $1 in
    --cache) cache=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --fetch-only) fetch_only=1; shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
tool=$build/bench/binpatch_ensemble/ensemble_tool
mkdir -p "$cache/debs" "$cache/trees"
cache=$(cd "$cache" && pwd)

# name | package | architecture | old version | new version | file inside the package
# Versions are the ones the Debian 12 mirrors carry at the time of writing; when one is gone,
# `apt-cache madison PACKAGE` lists what is there.
pairs=(
  "libc6|libc6|amd64|2.36-9+deb12u14|2.36-9+deb12u15|lib/x86_64-linux-gnu/libc.so.6"
  "libssl|libssl3|amd64|3.0.17-1~deb12u2|3.0.20-1~deb12u2|usr/lib/x86_64-linux-gnu/libssl.so.3"
  "libcrypto|libssl3|amd64|3.0.17-1~deb12u2|3.0.20-1~deb12u2|usr/lib/x86_64-linux-gnu/libcrypto.so.3"
  "python3.11|python3.11-minimal|amd64|3.11.2-6+deb12u8|3.11.2-6+deb12u9|usr/bin/python3.11"
  "postgres|postgresql-15|amd64|15.18-0+deb12u1|15.20-0+deb12u1|usr/lib/postgresql/15/bin/postgres"
  "libc6-i386|libc6|i386|2.36-9+deb12u14|2.36-9+deb12u15|lib/i386-linux-gnu/libc.so.6"
  "libcrypto-i386|libssl3|i386|3.0.17-1~deb12u2|3.0.20-1~deb12u2|usr/lib/i386-linux-gnu/libcrypto.so.3"
  "grub-efi|grub-efi-amd64-bin|amd64|2.06-13+deb12u1|2.06-13+deb12u2|usr/lib/grub/x86_64-efi/monolithic/gcdx64.efi"
)

# apt-get for a foreign architecture with its own lists, state and archive cache.
private_apt() {
  local arch=$1; shift
  local root=$cache/apt-$arch
  if [ ! -d "$root/lists" ]; then
    mkdir -p "$root/sources" "$root/lists/partial" "$root/archives/partial" "$root/prefs"
    cp /etc/apt/sources.list.d/*.sources "$root/sources/" 2>/dev/null || true
    [ -f /etc/apt/sources.list ] && cp /etc/apt/sources.list "$root/sources.list" || : > "$root/sources.list"
  fi
  apt-get -q -o Dir::Etc::SourceList="$root/sources.list" -o Dir::Etc::SourceParts="$root/sources" \
    -o Dir::Etc::PreferencesParts="$root/prefs" -o Dir::State::Lists="$root/lists" \
    -o Dir::State::Status=/dev/null -o Dir::Cache::Archives="$root/archives" \
    -o Dir::Cache::pkgcache="" -o Dir::Cache::srcpkgcache="" \
    -o APT::Architecture="$arch" -o APT::Architectures::="$arch" -o Debug::NoLocking=1 "$@"
}

fetch() {  # package arch version -> path of the unpacked tree
  local package=$1 arch=$2 version=$3
  local tree=$cache/trees/${package}_${version}_$arch
  if [ ! -d "$tree" ]; then
    local deb=( "$cache/debs/${package}_${version//:/%3a}_$arch.deb" )
    if [ ! -f "${deb[0]}" ]; then
      (
        cd "$cache/debs"
        if [ "$arch" = "$(dpkg --print-architecture)" ]; then
          apt-get -q download "$package=$version" >&2
        else
          [ -f "$cache/apt-$arch/updated" ] || { private_apt "$arch" update >&2 && touch "$cache/apt-$arch/updated"; }
          private_apt "$arch" download "$package:$arch=$version" >&2
        fi
      ) || return 1
    fi
    mkdir -p "$tree.partial"
    dpkg-deb -x "${deb[0]}" "$tree.partial"
    mv "$tree.partial" "$tree"
  fi
  echo "$tree"
}

size() { stat -c %s "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# run_once 'command': runs it under GNU time; sets run_s (wall seconds, from the shell's
# microsecond clock: time's own %e has 10 ms steps) and run_kb (peak RSS in KiB).
run_once() {
  local t0 t1
  t0=$EPOCHREALTIME
  /usr/bin/time -f "%M" -o "$work/time" sh -c "exec $1" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; return 1; }
  t1=$EPOCHREALTIME
  run_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN{ printf "%.4f", b - a }')
  read -r run_kb < "$work/time"
}

# compare NAME_A 'command A' NAME_B 'command B': runs A and B in turn (one warm-up each, then
# $runs counted runs), prints medians of wall seconds and peak RSS (KiB) and the median of the
# per-run ratios A/B. Commands run through sh -c (exec'd) so that they may redirect.
compare() {
  local name_a=$1 cmd_a=$2 name_b=$3 cmd_b=$4
  local ta=() tb=() ma=() mb=() rt=() i s kb s2 kb2
  for ((i = 0; i <= runs; i++)); do
    run_once "$cmd_a" || return 1
    s=$run_s kb=$run_kb
    run_once "$cmd_b" || return 1
    s2=$run_s kb2=$run_kb
    [ "$i" -eq 0 ] && continue  # warm-up
    ta+=("$s") tb+=("$s2") ma+=("$kb") mb+=("$kb2") rt+=("$(ratio "$s" "$s2")")
  done
  local mta mtb mma mmb mrt
  mta=$(printf '%s\n' "${ta[@]}" | median) mtb=$(printf '%s\n' "${tb[@]}" | median)
  mma=$(printf '%s\n' "${ma[@]}" | median) mmb=$(printf '%s\n' "${mb[@]}" | median)
  mrt=$(printf '%s\n' "${rt[@]}" | median)
  printf '   %-14s %6.3fs %8d KiB | %-22s %6.3fs %8d KiB | time %sx, RSS %sx\n' \
    "$name_a" "$mta" "$mma" "$name_b" "$mtb" "$mmb" "$mrt" "$(ratio "$mma" "$mmb")"
  last_rss_a=$mma
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ "$fetch_only" = 1 ] || [ -x "$tool" ] || { echo "build ensemble_tool first ($tool), or pass --build" >&2; exit 1; }

for entry in "${pairs[@]}"; do
  IFS='|' read -r name package arch oldv newv file <<< "$entry"
  if [ -n "$only" ] && [[ ",$only," != *",$name,"* ]]; then continue; fi
  if ! oldtree=$(fetch "$package" "$arch" "$oldv") || ! newtree=$(fetch "$package" "$arch" "$newv"); then
    echo "== $name: cannot fetch $package ($arch) $oldv and $newv; skipped" >&2
    continue
  fi
  old=$oldtree/$file new=$newtree/$file
  if [ ! -f "$old" ] || [ ! -f "$new" ]; then
    echo "== $name: $file is not in both versions; skipped" >&2
    continue
  fi
  [ "$fetch_only" = 1 ] && { echo "== $name: $old $new"; continue; }

  d=$work/$name
  mkdir -p "$d"
  echo "== $name ($arch) $oldv -> $newv: old $(size "$old") bytes, new $(size "$new") bytes"
  "$tool" make-patch "$old" "$new" "$d/ens.patch" > /dev/null
  bsdiff "$old" "$new" "$d/bs.patch"
  xdelta3 -9 -f -e -s "$old" "$new" "$d/xd.patch"
  zstd -q -f -19 --long=27 --patch-from="$old" "$new" -o "$d/zs.patch" 2>/dev/null
  "$tool" compress "$new" "$d/plain.lz" plain
  "$tool" compress "$new" "$d/pre.lz" preprocess
  xz -9 -k -c "$new" > "$d/new.xz"
  echo "   bytes: ensemble $(size "$d/ens.patch"), bsdiff $(size "$d/bs.patch"), xdelta3 $(size "$d/xd.patch")," \
       "zstd $(size "$d/zs.patch"); containers plain $(size "$d/plain.lz"), dis-and-diff $(size "$d/pre.lz")," \
       "xz -9 $(size "$d/new.xz")"

  # Every output must equal the new file before anything is timed.
  "$tool" apply "$old" "$d/ens.patch" "$d/ens.out" && cmp "$d/ens.out" "$new"
  bspatch "$old" "$d/bs.out" "$d/bs.patch" && cmp "$d/bs.out" "$new"
  xdelta3 -f -d -s "$old" "$d/xd.patch" "$d/xd.out" && cmp "$d/xd.out" "$new"
  zstd -q -f -d --long=27 --patch-from="$old" "$d/zs.patch" -o "$d/zs.out" && cmp "$d/zs.out" "$new"
  "$tool" unpack "$d/plain.lz" "$d/plain.out" && cmp "$d/plain.out" "$new"
  "$tool" unpack "$d/pre.lz" "$d/pre.out" && cmp "$d/pre.out" "$new"
  xz -d -c "$d/new.xz" > "$d/xz.out" && cmp "$d/xz.out" "$new"

  apply="'$tool' apply '$old' '$d/ens.patch' '$d/ens.out'"
  compare "ensemble apply" "$apply" "bspatch" "bspatch '$old' '$d/bs.out' '$d/bs.patch'"
  compare "ensemble apply" "$apply" "xdelta3 -d" "xdelta3 -f -d -s '$old' '$d/xd.patch' '$d/xd.out'"
  compare "ensemble apply" "$apply" "zstd -d --patch-from" \
    "zstd -q -f -d --long=27 --patch-from='$old' '$d/zs.patch' -o '$d/zs.out'"
  inputs_kib=$(( ($(size "$old") + $(size "$new")) / 1024 ))
  echo "   apply peak RSS $(ratio "$last_rss_a" "$inputs_kib")x old+new ($inputs_kib KiB)"
  compare "unpack plain" "'$tool' unpack '$d/plain.lz' '$d/plain.out'" "xz -d" "xz -d -c '$d/new.xz' > '$d/xz.out'"
  compare "unpack d-and-d" "'$tool' unpack '$d/pre.lz' '$d/pre.out'" "xz -d" "xz -d -c '$d/new.xz' > '$d/xz.out'"
  for out in ens bs xd zs plain pre; do cmp "$d/$out.out" "$new"; done
  rm -rf "$d"
done
