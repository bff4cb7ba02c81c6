#!/usr/bin/env bash
# Builds the updater (release build) and runs its main job with the arguments given.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >/dev/null
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target update -j "$(nproc)" >/dev/null
exec build/release/src/update "$@"
