#!/usr/bin/env bash
# Runs the end-to-end suites again and again while stress-ng keeps every core
# busy, and prints each failure and each hang, a hang with the stack traces of
# every process of the test run. Not part of CI: a bounded wait that only holds
# on an idle machine shows up here.
#
#   scripts/stress-tests.sh [-n RUNS] [-b BUILD_DIR] [-p PARALLEL] [-t SECONDS]
#                           [-l LOAD_WORKERS] [SUITE...]
#
#   -n RUNS       runs of each suite (default 20)
#   -b BUILD_DIR  the build to test, plain or sanitized (default build/); the
#                 sanitizers' options are set from its configuration
#   -p PARALLEL   test processes at once (default 1)
#   -t SECONDS    a test still going after this long is a hang (default 300,
#                 ctest's limit for these tests)
#   -l WORKERS    stress-ng's CPU workers (default: one per core; 0: no load)
#   -x PATTERN    leaves out the tests PATTERN matches (GoogleTest's patterns,
#                 e.g. "*ImageFromTheScript*": that one builds a Debian image
#                 and needs ctest's 1200 s)
#   SUITE         GoogleTest suites (default LaunchVm SandboxRun HostAgent
#                 HostAgentRun SessionRun); SUITE:RUNS gives one its own count
#
# A run of a suite runs each of its tests once, each in a process of its own
# as ctest does, in a session of its own: a hang's traces cover every process
# of that session. The exit status is 1 when any test failed or hung. Needs
# root for the suites' guests, as the tests themselves do.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

runs=20
build=$root/build
parallel=1
limit=300
workers=$(nproc)
exclude=
while getopts "n:b:p:t:l:x:h" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    b) build=$(cd "$OPTARG" && pwd) ;;
    p) parallel=$OPTARG ;;
    t) limit=$OPTARG ;;
    l) workers=$OPTARG ;;
    x) exclude=$OPTARG ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
suites=("$@")
[ ${#suites[@]} -eq 0 ] && suites=(LaunchVm SandboxRun HostAgent HostAgentRun SessionRun)

# What this script needs beyond the build's own dependencies.
need=()
command -v stress-ng >/dev/null || need+=(stress-ng)
command -v gdb >/dev/null || need+=(gdb)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "stress-tests: missing ${need[*]}; run as root or install them" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# The sanitizers' settings, as scripts/test.sh gives them to each pass.
sanitizer_env=()
if grep -q '^RETORT_TSAN:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  sanitizer_env=(TSAN_OPTIONS=die_after_fork=0:suppressions=$root/tests/support/tsan_suppressions.txt
                 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
elif grep -q '^RETORT_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  sanitizer_env=(ASAN_OPTIONS=alloc_dealloc_mismatch=0)
fi

# Each suite's binary, tests and runs: a parameterised suite's tests are named
# "<prefix>/<suite>.<test>/<n>".
declare -A binary_of tests_of runs_of
for i in "${!suites[@]}"; do
  suite=${suites[$i]%%:*}
  runs_of[$suite]=$runs
  [[ ${suites[$i]} == *:* ]] && runs_of[$suite]=${suites[$i]#*:}
  suites[$i]=$suite
  for bin in "$build"/tests/*_tests; do
    names=$(env "${sanitizer_env[@]}" "$bin" --gtest_list_tests --gtest_filter="$suite.*:*/$suite.*${exclude:+-$exclude}" 2>/dev/null |
      awk '/^[^ ]/ { prefix = $1 } /^  / { print prefix $1 }')
    if [ -n "$names" ]; then
      binary_of[$suite]=$bin
      tests_of[$suite]=$names
      break
    fi
  done
  if [ -z "${binary_of[$suite]:-}" ]; then
    echo "stress-tests: no test binary in $build/tests has the suite $suite" >&2
    exit 2
  fi
done

logs=$(mktemp -d "${TMPDIR:-/tmp}/stress-tests.XXXXXX")
load_pid=
stop_load() {
  if [ -n "$load_pid" ]; then
    kill "$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
    load_pid=
  fi
}
trap stop_load EXIT
trap 'exit 130' INT TERM

for suite in "${suites[@]}"; do
  echo "stress-tests: ${runs_of[$suite]} runs of $suite ($(wc -w <<<"${tests_of[$suite]}") tests)"
done
echo "stress-tests: from $build, $parallel test processes at once, $limit s each at most"
echo "stress-tests: load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; logs in $logs"
if [ "$workers" -gt 0 ]; then
  stress-ng --cpu "$workers" --cpu-load 100 --quiet &
  load_pid=$!
fi

# The processes of the test whose process `sid` leads a session: those of the
# session, and the descendants of its leader that left it (a guest's).
test_pids() {
  ps -e -o pid=,ppid=,sid= | awk -v s="$1" '
    { parent[$1] = $2; if ($3 == s) mine[$1] = 1 }
    END {
      for (p in parent) { q = p; while (q in parent && q > 1 && !(q in mine)) q = parent[q]; if (q in mine) print p }
    }'
}

ended() { [[ $(ps -o stat= -p "$1" 2>/dev/null) == Z* ]] || ! kill -0 "$1" 2>/dev/null; }

# Prints the stack traces of every process of the test led by `sid`, stopped
# first so that they show one moment and none ends meanwhile.
print_traces() {
  local sid=$1 pid pids
  pids=$(test_pids "$sid")
  for pid in $pids; do kill -STOP "$pid" 2>/dev/null || true; done
  for pid in $pids; do
    echo "---- process $pid: $({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | cut -c1-300)"
    timeout 60 gdb -batch -nx -p "$pid" -ex 'set pagination off' -ex 'thread apply all bt' 2>&1 |
      grep -E '^(Thread|#)' || echo "(no trace)"
  done
}

kill_test() {
  local sid=$1 pid
  for pid in $(test_pids "$sid"); do kill -KILL "$pid" 2>/dev/null || true; done
}

# One test of `suite` in its run `n`. Writes "<suite> <n> <test> pass|fail|hang"
# to its result file and, for a failure or a hang, a report.
run_one() {
  local suite=$1 n=$2 test=$3 status
  local log=$logs/$suite.$n.${test//\//_}
  # setsid without a fork makes the test binary the leader of a new session.
  setsid env "${sanitizer_env[@]}" "${binary_of[$suite]}" --gtest_filter="$test" >"$log.out" 2>&1 &
  local sid=$! start=$SECONDS
  while ! ended "$sid" && [ $((SECONDS - start)) -lt "$limit" ]; do sleep 1; done
  if ! ended "$sid"; then
    echo "stress-tests: HANG $test (run $n)"
    {
      echo "==== HANG: $test (run $n) still going after $limit s"
      echo "---- last output:"
      tail -n 30 "$log.out"
      print_traces "$sid"
    } >"$log.report"
    kill_test "$sid"
    wait "$sid" 2>/dev/null || true
    echo "$suite $n $test hang" >"$log.result"
    return
  fi
  status=0
  wait "$sid" || status=$?
  if [ "$status" -eq 0 ]; then
    echo "$suite $n $test pass" >"$log.result"
    return
  fi
  echo "stress-tests: FAIL $test (run $n)"
  {
    echo "==== FAIL: $test (run $n, exit status $status)"
    grep -B2 -A12 -E 'Failure$|^.*: Failure|ThreadSanitizer|AddressSanitizer|runtime error' "$log.out" | head -n 200 || true
  } >"$log.report"
  # Processes a failed test left behind would load the next runs.
  kill_test "$sid"
  echo "$suite $n $test fail" >"$log.result"
}

jobs_running=0
most=$(printf '%s\n' "${runs_of[@]}" | sort -n | tail -n 1)
for n in $(seq 1 "$most"); do
  for suite in "${suites[@]}"; do
    [ "$n" -le "${runs_of[$suite]}" ] || continue
    for test in ${tests_of[$suite]}; do
      if [ "$jobs_running" -ge "$parallel" ]; then
        wait -n || true
        jobs_running=$((jobs_running - 1))
      fi
      run_one "$suite" "$n" "$test" &
      jobs_running=$((jobs_running + 1))
    done
  done
done
# Waits for the runs only: stress-ng is a job as well.
for pid in $(jobs -p); do [ "$pid" = "$load_pid" ] || wait "$pid" || true; done
echo "stress-tests: load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
stop_load

for report in "$logs"/*.report; do
  [ -e "$report" ] && cat "$report"
done
bad=0
# Per suite: runs of the whole suite, those with a failure or a hang, and
# test processes that failed or hung.
printf '%-14s %5s %11s %9s %9s %9s\n' suite runs "runs clean" tests failed hung
for suite in "${suites[@]}"; do
  cat "$logs/$suite".*.result 2>/dev/null | awk -v suite="$suite" '
    { tests++; if ($4 != "pass") bad_run[$2] = 1; if ($4 == "fail") failed++; if ($4 == "hang") hung++; runs[$2] = 1 }
    END { n = length(runs); b = length(bad_run); printf "%-14s %5d %11d %9d %9d %9d\n", suite, n, n - b, tests, failed, hung }'
done
# Which tests failed or hung, and how often.
cat "$logs"/*.result 2>/dev/null | awk '$4 != "pass" { print $4 ": " $3 }' | sort | uniq -c | sort -rn
if cat "$logs"/*.result 2>/dev/null | awk '$4 != "pass" { bad = 1 } END { exit !bad }'; then bad=1; fi
exit "$bad"
