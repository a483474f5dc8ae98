#!/usr/bin/env bash
# Whole `retort-core run` on the host, measured from outside:
#  (a) lines per second of a 200,000-line Claude Code stream-json fixture through
#      a run, next to the same bytes through `cat | tee file > /dev/null`;
#  (b) peak resident memory of that run, of a run whose agent prints 1 GiB, and
#      of runs whose agent prints 50 million empty lines, and 50 million
#      one-character lines (what costs there is the count of lines, not bytes);
#  (c) wall time of a run of `true`, next to `true` alone.
# Targets: >= 150,000 lines/s, < 32 MiB peak whatever the output, < 15 ms over `true`.
#
# Usage: bench/host_run_bench.sh [path to retort-core]   (default: build/retort-core)
set -euo pipefail
source "$(dirname "$0")/binary_env.sh"
mkdir -m 0777 "$work/data"

python3 "$(dirname "$0")/claude_fixture.py" "$work/fixture.ndjson"
chmod 0644 "$work/fixture.ndjson"
fixture_lines=$(wc -l < "$work/fixture.ndjson")

printf '#!/bin/sh\nexec cat %s\n' "$work/fixture.ndjson" > "$work/fixture-agent.sh"
printf '#!/bin/sh\nyes "$(head -c 999 /dev/zero | tr "\\\\0" a)" | head -c 1073741824\n' > "$work/gib-agent.sh"
printf '#!/bin/sh\nyes "" | head -n 50000000\n' > "$work/empty-lines-agent.sh"
printf '#!/bin/sh\nyes a | head -n 50000000\n' > "$work/short-lines-agent.sh"
chmod 0755 "$work/fixture-agent.sh" "$work/gib-agent.sh" "$work/empty-lines-agent.sh" "$work/short-lines-agent.sh"

# Runs a command with this benchmark's environment and prints "seconds max_rss_kib".
measure() {
  python3 - "$@" <<'EOF'
import os, resource, subprocess, sys, time
start = time.perf_counter()
subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
elapsed = time.perf_counter() - start
print(f"{elapsed:.6f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}")
EOF
}

export HOME="$work" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
run_spec() { printf '{"adapter":"claude-code","cmd":["%s"],"wall-clock-seconds":3600}' "$1"; }

echo "fixture: $fixture_lines lines, $(du -h "$work/fixture.ndjson" | cut -f1)"

read -r t_run rss_run < <(measure "${as_user[@]}" "$bin" run --spec "$(run_spec "$work/fixture-agent.sh")")
read -r t_tee _ < <(measure sh -c "cat '$work/fixture.ndjson' | tee '$work/tee.out' > /dev/null")
python3 - "$fixture_lines" "$t_run" "$t_tee" "$rss_run" <<'EOF'
import sys
lines, t_run, t_tee, rss = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
print(f"(a) retort-core run: {lines / t_run:,.0f} lines/s ({t_run:.3f} s); cat | tee: {lines / t_tee:,.0f} lines/s "
      f"({t_tee:.3f} s); ratio {t_run / t_tee:.1f}x the time")
print(f"(b) peak RSS, fixture run: {rss / 1024:.1f} MiB")
EOF
rm -rf "$work/data/retort" "$work/tee.out"

read -r t_gib rss_gib < <(measure "${as_user[@]}" "$bin" run --spec "$(run_spec "$work/gib-agent.sh")")
echo "(b) peak RSS, 1 GiB of output (1000-byte lines, $t_gib s): $((rss_gib / 1024)) MiB"
rm -rf "$work/data/retort"

# Plain output events: each line is one, and the transcript file grows by some
# 7 GB; it is removed after each run.
plain_spec() { printf '{"adapter":"plain","cmd":["%s"],"wall-clock-seconds":3600}' "$1"; }
for lines in empty short; do
  read -r t_lines rss_lines < <(measure "${as_user[@]}" "$bin" run --spec "$(plain_spec "$work/$lines-lines-agent.sh")")
  echo "(b) peak RSS, 50 million $lines lines ($t_lines s): $((rss_lines / 1024)) MiB"
  rm -rf "$work/data/retort"
done

python3 - "$bin" "${as_user[@]}" <<'EOF'
import os, subprocess, sys, time
binary, prefix = sys.argv[1], sys.argv[2:]
spec = '{"adapter":"plain","cmd":["true"]}'
def mean_ms(cmd, n=50):
    total = 0.0
    for _ in range(n):
        start = time.perf_counter()
        subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        total += time.perf_counter() - start
    return total / n * 1000
t_run = mean_ms(prefix + [binary, "run", "--spec", spec])
t_true = mean_ms(prefix + ["true"])
print(f"(c) run of true: {t_run:.2f} ms; true alone: {t_true:.2f} ms; overhead {t_run - t_true:.2f} ms (mean of 50)")
EOF
