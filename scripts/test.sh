#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and end to end) with
# ctest. Arguments go to the CMake configuration (e.g. -DRETORT_TSAN=ON); the
# build goes to build/ or $RETORT_BUILD_DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$@"
build=${RETORT_BUILD_DIR:-$root/build}
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600
