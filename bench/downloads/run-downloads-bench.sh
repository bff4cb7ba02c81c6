#!/usr/bin/env bash
# The download stage against nginx on 127.0.0.1, as whole processes taking turns with curl and
# with curl followed by sha512sum -c: 200 files / 500 MB and 2,000 files / 200 MB (and, with
# --sets many10k or many100k, 10,000 or 100,000 files of 4 KiB). A fourth
# command, qt_http_floor, fetches the same files through Qt's network manager alone (no tasks, no
# digests): the part of the time that Qt's HTTP layer takes whatever the download stage does.
#   bench/downloads/run-downloads-bench.sh [BUILD_DIR] [--runs N] [--sets big,small] [--keep]
# BUILD_DIR defaults to build/release; the driver and qt_http_floor are built there first. The file sets, the
# server's directory and every run's output go below TMPDIR (default /tmp); TMPDIR=/dev/shm
# keeps the disk out of the figures.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="build/release"
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build="$1"
  shift
fi
cmake --build "$build" --target download_list_driver qt_http_floor >/dev/null
exec python3 "$here/downloads_bench.py" "$build/bench/downloads/download_list_driver" \
  --floor "$build/bench/downloads/qt_http_floor" "$@"
