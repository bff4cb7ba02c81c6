#!/usr/bin/env bash
# The updater's main job, end to end, on this machine alone:
#   builds the updater, makes a demo client installation at version 1 and the release of
#   version 2 (build/run-update/), serves the release with nginx behind tinyproxy on free ports
#   of 127.0.0.1, runs the installed "update" with no arguments (step one updates the updater,
#   hands over, step two updates the client and starts its start script), waits for the client
#   start, prints what changed and where the logs are, and stops the servers.
#
# The updater reaches its built-in hosts through the proxy: the installation's update.ini names
# tinyproxy as its download proxy, and the version query (which uses no proxy of the updater's
# settings) goes through the same proxy via http_proxy. tinyproxy hands everything to nginx,
# which answers for the built-in host names. Nothing leaves the machine.
#
# With DISPLAY set the window shows on that display; without one Qt draws it offscreen.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh >/dev/null

build=build/release
echo "run-update: building the updater ($build)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target update e2e_release -j "$(nproc)" >/dev/null

key=$root/$build/signing/private.der
if [ ! -f "$key" ]; then
  echo "run-update: $build compiles a vendor key in (UPDATE_PUBLIC_KEY_DER); the demo release needs" >&2
  echo "            the build's own key pair. Configure $build without UPDATE_PUBLIC_KEY_DER." >&2
  exit 1
fi

work=$root/build/run-update
rm -rf "$work"
mkdir -p "$work"/{tmp,home,config,markers,servers/nginx/temp,servers/tinyproxy}
echo "run-update: making the demo installation (version 1) and release (version 2) in $work"
"$build/tests/e2e/e2e_release" demo --dir "$work" --updater "$root/$build/src/update" --key "$key" \
  >"$work/demo.txt"
installation=$work/installation
cp -a "$installation" "$work/installation.before"

source scripts/localservers.sh
trap stop_servers EXIT

servers=$work/servers
start_server nginx tests/e2e/nginx.conf.in "$servers/nginx/nginx.conf" \
  DIR="$servers/nginx" RELEASES="$work/releases" VERSIONS="$work/versions/qf3-client-2" -- \
  nginx -p "$servers/nginx" -c "$servers/nginx/nginx.conf" -e "$servers/nginx/error.log"
start_server tinyproxy tests/e2e/tinyproxy.conf.in "$servers/tinyproxy/tinyproxy.conf" \
  DIR="$servers/tinyproxy" UPSTREAM="$nginx_port" -- \
  tinyproxy -d -c "$servers/tinyproxy/tinyproxy.conf"
echo "run-update: nginx on 127.0.0.1:$nginx_port, tinyproxy on 127.0.0.1:$tinyproxy_port"

cat >"$installation/update.ini" <<EOF
[update]
proxy=http://127.0.0.1:$tinyproxy_port
streams=4
EOF
cp "$installation/update.ini" "$work/update.ini.before"

# The run's private world: its temporary directory (work directory, logs, markers), home and
# client configuration; proxies only the ones above.
unset https_proxy HTTPS_PROXY no_proxy NO_PROXY HTTP_PROXY all_proxy ALL_PROXY ftp_proxy FTP_PROXY
export TMPDIR=$work/tmp HOME=$work/home QF3_CONFIG_DIR=$work/config QF3_DEMO_MARKERS=$work/markers
export http_proxy=http://127.0.0.1:$tinyproxy_port
if [ -z "${DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
fi
touch "$TMPDIR/qf3_update_log"  # the switch that makes each run write its log
logs=$TMPDIR/quillfern_update_log

echo "run-update: starting $installation/update"
"$installation/update" >"$work/update.out" 2>&1 &
step_one=$!

# Every process of the run has its program below $work: the updaters of both steps.
run_pids() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null || true)
    case "$exe" in "$work"/*) echo "${p#/proc/}" ;; esac
  done
}

marker=$QF3_DEMO_MARKERS/client-started
deadline=$((SECONDS + ${RUN_UPDATE_TIMEOUT:-300}))
step_one_status=
while [ ! -f "$marker" ]; do
  if [ -z "$step_one_status" ] && ! kill -0 "$step_one" 2>/dev/null; then
    set +e
    wait "$step_one"
    step_one_status=$?
    set -e
    if [ -z "$(ls -A "$logs" 2>/dev/null)" ] && [ -z "$(run_pids)" ]; then
      echo "run-update: the installed updater ended (status $step_one_status) without updating anything and" >&2
      echo "            without writing an update log: $build/src/update is not the complete program yet." >&2
      echo "            It printed:" >&2
      sed 's/^/              /' "$work/update.out" >&2
      exit 1
    fi
  fi
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "run-update: the client was not started within ${RUN_UPDATE_TIMEOUT:-300} s; the update failed or hangs." >&2
    echo "            Logs: $logs" >&2
    for log in "$logs"/*.log; do
      [ -f "$log" ] && { echo "--- $log (last lines)" >&2; tail -n 15 "$log" >&2; }
    done
    for pid in $(run_pids); do kill "$pid" 2>/dev/null || true; done
    exit 1
  fi
  sleep 0.2
done

echo
echo "run-update: the update finished and started the client:"
echo "  start script ran in $(sed -n 1p "$marker") with $(sed -n 2p "$marker") arguments"

digests() {
  (cd "$1" && find . -type f ! -name update.ini -printf '%P\n' | LC_ALL=C sort | while read -r f; do
    printf '%s %s\n' "$(sha512sum "$f" | cut -d' ' -f1)" "$f"
  done)
}
digests "$work/installation.before" >"$work/before.txt"
digests "$installation" >"$work/after.txt"
echo "  added:"
comm -13 <(cut -d' ' -f2 "$work/before.txt") <(cut -d' ' -f2 "$work/after.txt") | sed 's/^/    /'
echo "  changed:"
join -j 2 <(sort -k2 "$work/before.txt") <(sort -k2 "$work/after.txt") | awk '$2 != $3 { print "    " $1 }'
echo "  deleted:"
comm -23 <(cut -d' ' -f2 "$work/before.txt") <(cut -d' ' -f2 "$work/after.txt") | sed 's/^/    /'
if diff -r -x update.ini "$installation" "$work/release-tree/client" >/dev/null; then
  echo "  the installation now equals version 2 file for file"
else
  echo "  the installation differs from version 2:" && diff -rq -x update.ini "$installation" "$work/release-tree/client" || true
fi
if cmp -s <(grep -v '^\[current\]' "$installation/update.ini" | grep -v '^$') \
  <(grep -v '^$' "$work/update.ini.before"); then
  echo "  update.ini kept its settings"
fi

downloaded=$(awk '$7 ~ /updater-images/ && $9 == 200 { n += $10 } END { print n + 0 }' "$servers/nginx/access.log")
full=$(awk '/^full size/ { print $3 }' "$work/demo.txt")
patches=$(grep -c '_patch_ HTTP' "$servers/nginx/access.log" || true)
echo "  downloaded $downloaded bytes ($patches patches) for a release of $full bytes"
echo "  logs: $logs"
ls -1 "$logs" | sed 's/^/    /'
