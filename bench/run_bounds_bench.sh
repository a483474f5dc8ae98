#!/usr/bin/env bash
# Peak resident memory of `retort-core run` on the host when the agent or the
# caller writes without bound, measured from outside (the wait4 rusage of the
# program; its agents here are shell tools of a few MiB):
#  (a) a run of `true`, for reference;
#  (b) an agent that writes a 1 GiB line without a line feed;
#  (c) a Claude Code agent that writes a 100 MB JSON line of empty arrays;
#  (d) a caller that writes a 1 GiB control line without a line feed;
#  (e) a caller that floods `{"op":"stop"}` lines (`yes`) at an agent that
#      ignores SIGTERM (once it has set its trap), until the grace period's kill;
#  (f) an agent that writes 64 MiB of control characters without a line feed:
#      pieces of 8 MiB that JSON escaping makes six times longer, the worst case
#      of one event's line.
# Target: < 64 MiB peak for each, and each run ends.
#
# Usage: bench/run_bounds_bench.sh [path to retort-core]   (default: build/retort-core)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-${RETORT_BUILD_DIR:-$root/build}/retort-core}")
work=$(mktemp -d "${TMPDIR:-/tmp}/retort-bounds-XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
mkdir -m 0777 "$work/data"

# As plain root there is no user to act for: measure as "nobody", as the demo runs.
as_user=()
if [ "$(id -u)" -eq 0 ] && [ -z "${SUDO_USER:-}" ]; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
export HOME="$work" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"

agent() {  # name, script body
  printf '#!/bin/sh\n%s\n' "$2" > "$work/$1"
  chmod 0755 "$work/$1"
}
agent true.sh 'exit 0'
agent gib-line.sh 'head -c 1073741824 /dev/zero | tr "\\0" x'
agent json-line.sh 'printf "["; yes "[]," | head -n 33333333 | tr -d "\\n"; printf "[]]\\n"'
agent control-line.sh 'head -c 67108864 /dev/zero | tr "\\0" "\\1"'
agent sleeper.sh 'exec sleep 30'
agent stubborn.sh 'trap "" TERM; echo ready; while :; do sleep 0.1; done'

# Runs retort-core with the given spec, standard input from the shell command
# `feed` (or the null device), and prints "seconds peak_MiB exit_code".
measure() {
  python3 - "$1" "$2" "${as_user[@]}" "$bin" <<'EOF'
import os, subprocess, sys, time
feed, spec, cmd = sys.argv[1], sys.argv[2], sys.argv[3:]
feeder = subprocess.Popen(["sh", "-c", feed], stdout=subprocess.PIPE) if feed else None
start = time.perf_counter()
run = subprocess.Popen(cmd + ["run", "--spec", spec], stdin=feeder.stdout if feeder else subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
if feeder:
    feeder.stdout.close()
_, status, usage = os.wait4(run.pid, 0)
elapsed = time.perf_counter() - start
if feeder:
    feeder.kill()
    feeder.wait()
print(f"{elapsed:.2f} {usage.ru_maxrss / 1024:.1f} {os.waitstatus_to_exitcode(status)}")
EOF
}

spec() {  # adapter, agent, extra members
  printf '{"adapter":"%s","cmd":["%s"]%s}' "$1" "$work/$2" "${3:-}"
}

report() {  # label, "seconds peak code"
  read -r secs peak code <<<"$2"
  printf '%-46s %8s s %8s MiB peak  exit %s\n' "$1" "$secs" "$peak" "$code"
}

report "(a) true" "$(measure "" "$(spec plain true.sh)")"
report "(b) 1 GiB line without a line feed" "$(measure "" "$(spec plain gib-line.sh)")"
report "(c) 100 MB JSON line of empty arrays" "$(measure "" "$(spec claude-code json-line.sh)")"
report "(d) 1 GiB control line without a line feed" \
  "$(measure "head -c 1073741824 /dev/zero | tr '\\0' ' '" "$(spec plain sleeper.sh ',"wall-clock-seconds":8')")"
report "(e) stop flood, 5 s grace" \
  "$(measure "sleep 0.5; yes '{\"op\":\"stop\"}'" "$(spec plain stubborn.sh ',"stop-grace-seconds":5')")"
report "(f) 64 MiB of control characters, no line feed" "$(measure "" "$(spec plain control-line.sh)")"
