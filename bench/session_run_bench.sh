#!/usr/bin/env bash
# Host runs in a session whose agent leaves 300,000 untracked files, the second
# also pointing its repository's core.worktree at "/", measured from outside:
# wall time, and the peak resident memory of the program and the git commands
# it waited for (the largest of them, over both runs so far). The result line
# holds the first 1,000 paths only.
#
# Usage: bench/session_run_bench.sh [path to retort-core]   (default: build/retort-core)
set -euo pipefail
source "$(dirname "$0")/binary_env.sh"
export HOME="$work" XDG_DATA_HOME="$work/data" GIT_CONFIG_GLOBAL=/dev/null
host="$work/host"
chmod a+rwx "$work"
run() { "${as_user[@]}" env HOME="$HOME" XDG_DATA_HOME="$XDG_DATA_HOME" GIT_CONFIG_GLOBAL=/dev/null "$@"; }
# The repository is the running user's, as git wants it.
run git init -q --initial-branch=main "$host"
run git -C "$host" -c user.name=b -c user.email=b@b commit -q --allow-empty -m one
id=$(run "$bin" session open "$host" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
# (a) 300,000 untracked files; (b) the same with core.worktree pointing at "/".
for case in untracked worktree; do
cat > "$work/agent.sh" <<AGENT
#!/bin/sh
python3 -c 'import os
for i in range(300000): open("u%06d" % i, "w").close()'
[ $case = worktree ] && git config core.worktree /
true
AGENT
chmod 0755 "$work/agent.sh"
spec=$(printf '{"adapter":"plain","cmd":["%s"],"wall-clock-seconds":600,"branching-strategy":{"kind":"pool-clone","base":"host/main","import":[]}}' "$work/agent.sh")
python3 - "$bin" "$id" "$spec" "$case" "${as_user[@]}" <<'PY'
import os, resource, subprocess, sys, time
binary, sid, spec, case, prefix = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
env = dict(os.environ)
start = time.perf_counter()
out = subprocess.run(prefix + ["env", f"HOME={env['HOME']}", f"XDG_DATA_HOME={env['XDG_DATA_HOME']}",
                               "GIT_CONFIG_GLOBAL=/dev/null", binary, "run", "--session", sid, "--spec", spec],
                     stdin=subprocess.DEVNULL, capture_output=True)
wall = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
last = out.stdout.decode().rstrip("\n").split("\n")[-1]
print(f"({case}) exit {out.returncode}; wall {wall:.1f} s (agent included); peak RSS {peak / 1024:.1f} MiB; "
      f"result line {len(last):,} bytes; load average " + " ".join(open("/proc/loadavg").read().split()[:3]))
if out.returncode != 0:
    print(out.stderr.decode()[-2000:])
PY
done
