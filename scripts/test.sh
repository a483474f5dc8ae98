#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test (unit and end to end)
# three times, each build in its own directory: plain (build/, or
# $RETORT_BUILD_DIR), under the address sanitizer (build-asan/) and under the
# thread and undefined-behaviour sanitizers (build-tsan/). Name passes to run
# fewer: scripts/test.sh plain.
#
# While the plain pass's tests run, the next pass builds at the lowest priority:
# those tests leave most cores idle (their longest builds a Debian image, bound
# by downloads and dpkg). A sanitizer pass's tests keep their cores busy, so the
# build after them waits: beside them it only shared the cores, and on a
# virtual machine each process is charged more CPU the more run at once. Every
# pass runs even after one fails; the exit status says whether all passed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
passes=("$@")
[ ${#passes[@]} -eq 0 ] && passes=(plain asan tsan)

build_dir() {
  case $1 in
    plain) echo "${RETORT_BUILD_DIR:-$root/build}" ;;
    *) echo "$root/build-$1" ;;
  esac
}

# RETORT_WERROR=ON (CI sets it) makes every compiler warning an error; left
# unset, each build is configured without.
configure_args() {
  local werror=-DRETORT_WERROR=${RETORT_WERROR:-OFF}
  case $1 in
    plain) echo -DRETORT_BUILD_BENCH=ON "$werror" ;;
    asan) echo -DRETORT_SANITIZE=ON -DRETORT_BUILD_BENCH=OFF "$werror" ;;
    tsan) echo -DRETORT_TSAN=ON -DRETORT_BUILD_BENCH=OFF "$werror" ;;
  esac
}

run_tests() {
  local sanitizer_env=()
  case $1 in
    # Asio's coroutine frames come from its own recycling allocator, which the
    # sanitizer takes for a mismatched new and delete.
    asan) sanitizer_env=(ASAN_OPTIONS=alloc_dealloc_mismatch=0) ;;
    # Tests that work in a network namespace fork first; the child starts
    # threads. The suppressions keep the thread sanitizer out of the checks' own
    # run-time library.
    tsan) sanitizer_env=(TSAN_OPTIONS=die_after_fork=0:suppressions=$root/tests/support/tsan_suppressions.txt
                         UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1) ;;
  esac
  (cd "$(build_dir "$1")" &&
    env "${sanitizer_env[@]}" ctest --output-on-failure -j"$test_jobs" --timeout 600)
}

# Tests and builds run on half the cores (two at least). The suite's length is
# set by its longest end-to-end tests, which mostly wait on processes and
# timers: on 8 cores, the three passes' tests took 432 s of wall time eight at a
# time and 453 s four at a time, but 2,559 CPU-s against 1,532, each job being
# charged more the more run beside it. A build gains more from the other half
# (the thread sanitizer's: 142 s against 223 s) but still pays for it (946 CPU-s
# against 812). CTEST_PARALLEL_LEVEL and CMAKE_BUILD_PARALLEL_LEVEL set other
# counts.
cores=$(nproc)
half=$((cores / 2 > 2 ? cores / 2 : 2))
test_jobs=${CTEST_PARALLEL_LEVEL:-$half}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$half}

build() {
  # shellcheck disable=SC2046 # the configuration's arguments are words
  RETORT_BUILD_DIR=$(build_dir "$1") "$root/scripts/build.sh" $(configure_args "$1")
}

for pass in "${passes[@]}"; do
  case $pass in
    plain | asan | tsan) ;;
    *) echo "test.sh: unknown pass \"$pass\" (plain, asan or tsan)" >&2; exit 2 ;;
  esac
done

"$root/scripts/install-deps.sh"

failed=()
logs=$(mktemp -d)

# A log that keeps only its tail (CI's) loses the failures ctest printed
# mid-run; the end of the run repeats each failed test's name and the last lines
# of its output.
keep_failures() {
  local dir list
  dir=$(build_dir "$1")/Testing/Temporary
  list=$dir/LastTestsFailed.log
  [ -f "$list" ] || return 0
  while IFS=: read -r _ name; do
    echo "== $1: $name failed; the end of its output:"
    awk -v name="$name" '
      $0 ~ /^[0-9]+\/[0-9]+ Testing: / && $3 == name { on = 1; next }
      on && index($0, "\"" name "\" end time:") == 1 { on = 0 }
      on { print }' "$dir/LastTest.log" | tail -n 40
    echo "$1: $name" >>"$logs/failed-names"
  done <"$list" >>"$logs/failures"
}
trap 'rm -rf "$logs"' EXIT

echo "== ${passes[0]}: build (at ${SECONDS} s)"
build_ok=true
build "${passes[0]}" || build_ok=false
for i in "${!passes[@]}"; do
  pass=${passes[$i]}
  next=${passes[$((i + 1))]:-}
  built_at=$SECONDS
  overlap=false
  if [ -n "$next" ] && [ "$pass" = plain ]; then
    overlap=true
    (renice -n 19 -p "$BASHPID" >/dev/null || true; build "$next") >"$logs/$next" 2>&1 &
    next_build=$!
  fi
  if $build_ok; then
    echo "== $pass: tests (at ${SECONDS} s)"
    run_tests "$pass" || { failed+=("$pass"); keep_failures "$pass"; }
    echo "== $pass: tests took $((SECONDS - built_at)) s"
  else
    failed+=("$pass (build)")
  fi
  if $overlap; then
    build_ok=true
    wait "$next_build" || build_ok=false
    echo "== $next: build, begun at $built_at s, done at ${SECONDS} s"
    cat "$logs/$next"
  elif [ -n "$next" ]; then
    echo "== $next: build (at ${SECONDS} s)"
    build_ok=true
    build "$next" || build_ok=false
  fi
done

echo "== done in ${SECONDS} s"
if [ ${#failed[@]} -gt 0 ]; then
  [ -f "$logs/failures" ] && cat "$logs/failures"
  [ -f "$logs/failed-names" ] && sed 's/^/== failed test: /' "$logs/failed-names"
  echo "== failed: ${failed[*]}" >&2
  exit 1
fi
