#!/usr/bin/env bash
# run-update-bench.sh [FILES] [BYTES] [RUNS]
# The whole two-step update of a synthetic installation (default 2,000 files, 1 GB, 10 %
# changed: half as small edits that get patches, half rewritten) from nginx on 127.0.0.1,
# against the same bytes fetched with curl at the same parallelism, hashed with sha512sum and
# written with cp. The sides take turns, RUNS times each (default 3), under /usr/bin/time;
# the medians of
# wall time and peak memory are printed, with the bytes downloaded against the release's full
# size. Needs the release build (scripts/run-update.sh builds it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
files=${1:-2000}
bytes=${2:-1000000000}
runs=${3:-3}
streams=6
build=$root/build/release
work=$root/build/update-bench
cd "$root"
cmake --build "$build" --target update e2e_release -j "$(nproc)" >/dev/null

rm -rf "$work"
mkdir -p "$work/nginx/temp"
echo "update-bench: making the installation and release ($files files, $bytes bytes) in $work"
"$build/tests/e2e/e2e_release" demo --dir "$work" --updater "$build/src/update" \
  --key "$build/signing/private.der" --bulk "$files:$bytes" >"$work/demo.txt"
full=$(awk '/^full size/ { print $3 }' "$work/demo.txt")

source scripts/localservers.sh
trap stop_servers EXIT
start_server nginx tests/e2e/nginx.conf.in "$work/nginx/nginx.conf" \
  DIR="$work/nginx" RELEASES="$work/releases" VERSIONS="$work/versions/qf3-client-2" -- \
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log"
base=http://127.0.0.1:$nginx_port/updater-images/client/
mkdir -p "$work/config"
printf '[Channel]\nalpha=%s\nalphaRevno=2\n' "$base" >"$work/config/update.ini"
printf '[update]\nstreams=%s\n' "$streams" >"$work/installation/update.ini"
mv "$work/installation" "$work/pristine"

# A first update, not counted: it checks that the update works and names the downloads.
python3 "$here/update_once.py" "$work" --log
grep -o 'GET /updater-images/client/[^ ]*' "$work/nginx/access.log" | sed "s|GET /updater-images/client/|$base|" \
  >"$work/urls"
downloaded=$(awk '$9 == 200 { n += $10 } END { print n + 0 }' "$work/nginx/access.log")
count=$(wc -l <"$work/urls")

# One curl process for all of them, as many at a time as the updater's streams; numbered
# outputs, since files of different groups can share a name.
awk '{ printf "url = \"%s\"\noutput = \"%d\"\n", $0, NR }' "$work/urls" >"$work/curl.config"
cat >"$work/reference.sh" <<REF
#!/usr/bin/env bash
# The same bytes: fetched with curl, $streams at a time, hashed with sha512sum, written with cp.
set -euo pipefail
rm -rf "$work/ref" && mkdir -p "$work/ref/get" "$work/ref/out"
cd "$work/ref/get"
curl -s --no-progress-meter -f --parallel --parallel-max $streams -K "$work/curl.config"
sha512sum * >/dev/null
cp * "$work/ref/out/"
REF

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
# The two sides take turns, so a drift in the machine's speed falls on both.
: >"$work/update.times"
: >"$work/reference.times"
for _ in $(seq 1 "$runs"); do
  /usr/bin/time -f "%e %M" -a -o "$work/update.times" python3 "$here/update_once.py" "$work" >/dev/null
  /usr/bin/time -f "%e %M" -a -o "$work/reference.times" bash "$work/reference.sh" >/dev/null
done
for name in update reference; do
  printf -v "${name}_s" '%s' "$(cut -d' ' -f1 "$work/$name.times" | median)"
  printf -v "${name}_kb" '%s' "$(cut -d' ' -f2 "$work/$name.times" | median)"
done

echo "update-bench: $files files, $full bytes installed at version 2, $count downloads"
echo "  downloaded        $downloaded bytes ($(awk "BEGIN { printf \"%.1f\", 100 * $downloaded / $full }") % of the full size)"
echo "  whole update      ${update_s} s, peak ${update_kb} KiB (median of $runs)"
# Each step waits 2 s before it starts and 1 s before it hands over (to the new updater, or to
# the client): 6 s of every run that are waiting, not work.
echo "  without the waits $(awk "BEGIN { printf \"%.2f\", $update_s - 6 }") s (6 s of built-in waits in the two steps)"
echo "  curl+sha512sum+cp ${reference_s} s, peak ${reference_kb} KiB"
echo "  logs of the first run: $work/logs"
echo "  ratio             $(awk "BEGIN { printf \"%.2f\", $update_s / $reference_s }") (without the waits $(awk "BEGIN { printf \"%.2f\", ($update_s - 6) / $reference_s }"))"
