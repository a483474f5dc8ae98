#!/usr/bin/env bash
# Installs what is missing, builds, and runs retort-core once on the host.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${RETORT_BUILD_DIR:-$root/build}
"$build/retort-core" --help
