#!/usr/bin/env bash
# run-many-files-bench.sh [COUNTS] [RUNS]
# The whole two-step update of the demo installation plus N new small files (4 KiB each, every
# one a plain download) from nginx on 127.0.0.1, for each N of COUNTS (default "10000 100000"),
# RUNS counted runs each (default 3) under /usr/bin/time. Per N it prints the median wall time
# and peak memory of the whole update (the largest process), the time per entry without the six
# seconds of built-in waits, and from one logged run the stages (planning, downloads, replacement)
# and how long after the update's end the client was started. Last, the per-entry time of the
# largest N against the smallest: 1.0 is a cost linear in the entries.
# Needs the release build (scripts/run-update.sh builds it); the work goes below build/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
counts=${1:-10000 100000}
runs=${2:-3}
streams=6
each=4096
build=$root/build/release
cd "$root"
cmake --build "$build" --target update e2e_release -j4 >/dev/null
source scripts/localservers.sh
trap stop_servers EXIT

median() { sort -n | awk '{ a[NR] = $1 } END { m = int((NR + 1) / 2); print (NR % 2) ? a[m] : (a[m] + a[m + 1]) / 2 }'; }

# Milliseconds between the first log line holding $2 (after one holding $4, if given) and the
# first later one holding $3.
log_span() {
  python3 - "$1" "$2" "$3" "${4:-}" <<'PY'
import datetime, sys
def when(line):
    return datetime.datetime.strptime(line.split("\t", 1)[0].strip(), "%Y-%m-%d %H:%M:%S:%f")
start = None
armed = not sys.argv[4]
for line in open(sys.argv[1], errors="replace"):
    if not armed:
        armed = sys.argv[4] in line
    elif start is None and sys.argv[2] in line:
        start = when(line)
    elif start is not None and sys.argv[3] in line:
        print("%.0f" % ((when(line) - start).total_seconds() * 1000))
        break
else:
    print("?")
PY
}

first_per_entry=""
first_n=""
for n in $counts; do
  work=$root/build/many-files-bench/$n
  rm -rf "$work"
  mkdir -p "$work/nginx/temp"
  echo "many-files-bench: making the installation and release (+$n new files of $each bytes) in $work"
  "$build/tests/e2e/e2e_release" demo --dir "$work" --updater "$build/src/update" \
    --key "$build/signing/private.der" --new "$n:$((n * each))" >"$work/demo.txt"
  stop_servers
  start_server nginx tests/e2e/nginx.conf.in "$work/nginx/nginx.conf" \
    DIR="$work/nginx" RELEASES="$work/releases" VERSIONS="$work/versions/qf3-client-2" -- \
    nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log"
  base=http://127.0.0.1:$nginx_port/updater-images/client/
  mkdir -p "$work/config"
  printf '[Channel]\nalpha=%s\nalphaRevno=2\n' "$base" >"$work/config/update.ini"
  printf '[update]\nstreams=%s\n' "$streams" >"$work/installation/update.ini"
  mv "$work/installation" "$work/pristine"

  # A first run with the log switch on, not counted: it checks that the update installs every
  # file and gives the stages' times (the log's own writing is in them).
  UPDATE_BENCH_TIMEOUT=3600 python3 "$here/update_once.py" "$work" --log
  missing=$({ diff -rq "$work/release-tree/client/many" "$work/installation/many" || true; } | wc -l)
  downloads=$(grep -c 'GET /updater-images/client/' "$work/nginx/access.log" || true)
  step2=$(grep -l 'startQf3Client' "$work"/logs/* | head -1)
  # The product ini's own download comes before the plan; the files' after it.
  plan_ms=$(log_span "$step2" 'prodIni' 'Downloading "')
  download_ms=$(log_span "$step2" 'Downloading "' 'Starting "preinstall.sh"' 'prodIni')
  replace_ms=$(log_span "$step2" 'FileReplaceTaskSpecification: spec:' 'Starting "postinstall.sh"')
  gap_ms=$(log_span "$step2" 'onUpdateFinished' 'startQf3Client')

  : >"$work/update.times"
  for _ in $(seq 1 "$runs"); do
    UPDATE_BENCH_TIMEOUT=3600 /usr/bin/time -f "%e %M" -a -o "$work/update.times" \
      python3 "$here/update_once.py" "$work" >/dev/null
  done
  wall=$(cut -d' ' -f1 "$work/update.times" | median)
  peak_kb=$(cut -d' ' -f2 "$work/update.times" | median)
  per_entry_ms=$(awk "BEGIN { printf \"%.4f\", 1000 * ($wall - 6) / $n }")
  echo "many-files-bench: $n new files, $downloads requests, $missing installed files differing from the release"
  echo "  whole update        ${wall} s (median of $runs), $(awk "BEGIN { printf \"%.2f\", $wall - 6 }") s without the 6 s of built-in waits"
  echo "  per entry           ${per_entry_ms} ms"
  echo "  peak memory         $(awk "BEGIN { printf \"%.1f\", $peak_kb / 1024 }") MiB (median of $runs, the largest process)"
  echo "  logged run, step 2  planning ${plan_ms} ms, downloads ${download_ms} ms, replacement ${replace_ms} ms"
  echo "  client started      ${gap_ms} ms after the update's end (1000 ms of it the built-in wait)"
  if [ -z "$first_per_entry" ]; then
    first_per_entry=$per_entry_ms
    first_n=$n
  else
    echo "  per entry against $first_n files: $(awk "BEGIN { printf \"%.2f\", $per_entry_ms / $first_per_entry }")"
  fi
done
