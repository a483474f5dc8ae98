#!/usr/bin/env bash
# The whole suite under the address and undefined-behaviour sanitizers, then
# under the thread sanitizer, each build in its own directory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh

echo "== address and undefined-behaviour sanitizers (at ${SECONDS} s)"
# Asio's coroutine frames come from its own recycling allocator, which the
# sanitizer takes for a mismatched new and delete.
ASAN_OPTIONS=alloc_dealloc_mismatch=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  RETORT_BUILD_DIR=$root/build-asan scripts/test.sh -DRETORT_SANITIZE=ON -DRETORT_BUILD_BENCH=OFF

echo "== thread sanitizer (at ${SECONDS} s)"
# Tests that work in a network namespace fork first; the child starts threads.
TSAN_OPTIONS=die_after_fork=0 RETORT_BUILD_DIR=$root/build-tsan scripts/test.sh -DRETORT_TSAN=ON \
  -DRETORT_BUILD_BENCH=OFF
echo "== done in ${SECONDS} s"
