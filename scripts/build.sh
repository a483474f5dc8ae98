#!/usr/bin/env bash
# Configures and builds retort-core and its tests into build/ (or $RETORT_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${RETORT_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRETORT_BUILD_BENCH=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
