#!/usr/bin/env bash
# The session verbs over a large sessions directory, measured from outside:
#  (a) `session list --all` over 10,000 sessions, next to `ls` of the directory
#      and `cat` of every meta.json;
#  (b) `session show` of one of them, next to `cat` of its meta.json.
# Targets: list under 300 ms, show under 20 ms.
#
# Usage: bench/session_bench.sh [path to retort-core]   (default: build/retort-core)
set -euo pipefail
source "$(dirname "$0")/binary_env.sh"
sessions="$work/data/retort/sessions"

# Sessions as session open leaves them: a record and a pool with its HEAD.
python3 - "$sessions" <<'EOF'
import os, random, sys, time
root = sys.argv[1]
alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
random.seed(7)
start_ms = int(time.time() * 1000) - 10_000_000
states = ["open"] * 6 + ["closed"] * 2 + ["failed_to_close", "closing"]
for i in range(10_000):
    ms = start_ms + i * 997
    sid = "".join(alphabet[(ms >> (5 * k)) & 31] for k in reversed(range(10)))
    sid += "".join(random.choice(alphabet) for _ in range(16))
    d = os.path.join(root, sid)
    os.makedirs(os.path.join(d, "pool"))
    with open(os.path.join(d, "pool", "HEAD"), "w") as f:
        f.write("ref: refs/heads/main\n")
    created = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms // 1000)) + f".{ms % 1000:03d}Z"
    with open(os.path.join(d, "meta.json"), "w") as f:
        f.write('{\n  "id": "%s",\n  "state": "%s",\n  "host_repo": "/home/dev/src/project-%d",\n'
                '  "mirror_refs": [\n    "main",\n    "dev"\n  ],\n  "labels": [\n    "bench %d"\n  ],\n'
                '  "created_at": "%s"\n}' % (sid, random.choice(states), i % 40, i, created))
EOF
chmod -R a+rX "$work/data"
one=$(ls "$sessions" | tail -n 1)

export HOME="$work" XDG_DATA_HOME="$work/data"
python3 - "$bin" "$sessions" "$one" "${as_user[@]}" <<'EOF'
import glob, os, resource, subprocess, sys, time
binary, sessions, one, prefix = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
metas = sorted(glob.glob(os.path.join(sessions, "*", "meta.json")))
# Mean wall time and mean CPU time (user + system) in ms: on a busy machine the
# wall time includes waiting for a processor, the CPU time does not.
def mean_ms(cmd, n):
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)  # warm the caches
    wall = 0.0
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    for _ in range(n):
        start = time.perf_counter()
        subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
        wall += time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    return f"{wall / n * 1000:.1f} ms (CPU {cpu / n * 1000:.1f} ms)"
listed = subprocess.run(prefix + [binary, "session", "list", "--all"], capture_output=True, check=True).stdout
print(f"{len(metas)} sessions, list output {len(listed):,} bytes; load average "
      + " ".join(open("/proc/loadavg").read().split()[:3]))
t_list = mean_ms(prefix + [binary, "session", "list", "--all"], 20)
t_ls = mean_ms(prefix + ["ls", sessions], 20)
t_cat_all = mean_ms(prefix + ["cat"] + metas, 20)
print(f"(a) session list --all: {t_list}; ls: {t_ls}; cat of every meta.json: {t_cat_all} "
      f"(mean of 20; target < 300 ms)")
t_show = mean_ms(prefix + [binary, "session", "show", one], 50)
t_cat = mean_ms(prefix + ["cat", os.path.join(sessions, one, "meta.json")], 50)
print(f"(b) session show: {t_show}; cat of its meta.json: {t_cat} (mean of 50; target < 20 ms)")
t_true = mean_ms(prefix + ["true"], 50)
print(f"    a process that does nothing (true): {t_true}; load average "
      + " ".join(open("/proc/loadavg").read().split()[:3]))
EOF
