#!/usr/bin/env bash
# What a run costs over its agent: wall time of `retort-core run` with `true` as
# the agent, next to `true` alone, on both host roads:
#  (a) as an ordinary user ("nobody");
#  (b) as root acting for a user (`--as-user`, a throwaway user made here).
# Prints the median wall time and the mean CPU time of N runs each (default 50). Target: < 8 ms over `true`.
# Beside them, when it is built (bench/spawn_floor, next to the program), the
# least any supervisor of `true` costs here: a small program that only spawns
# it, waits, and writes three records durably; and the same program without the
# records, which is what one more process costs. On a machine where making a
# process or flushing a file is dear, that floor is most of the overhead.
#
# Usage: bench/run_true_bench.sh [path to retort-core] [N]   (needs root for (b))
set -euo pipefail
source "$(dirname "$0")/binary_env.sh"
runs=${2:-50}

user=""
if [ "$(id -u)" -eq 0 ]; then
  user="rtbench$$"
  useradd --create-home --home-dir "$work/home" --user-group "$user"
  trap 'userdel "$user" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fi

floor="$(dirname "$bin")/bench/spawn_floor"
[ -x "$floor" ] || floor=""
python3 - "$bin" "$runs" "$work" "$user" "$floor" "${as_user[@]}" <<'EOF'
import os, resource, statistics, subprocess, sys, time
binary, runs, work, user, floor, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6:]
spec = '{"adapter":"plain","cmd":["true"]}'
env = dict(os.environ, HOME=work, XDG_DATA_HOME=work + "/data", XDG_CACHE_HOME=work + "/cache")
os.makedirs(work + "/data", mode=0o777, exist_ok=True)
os.chmod(work + "/data", 0o777)

# Wall times, and CPU times (user + system, the program's threads and children
# included): on a machine others keep busy the wall time mostly measures waiting.
# The commands take turns, run by run, so that a load that comes and goes
# weighs on each alike.
def times_ms(*cmds):
    wall, cpu = [[] for _ in cmds], [[] for _ in cmds]
    for _ in range(runs):
        for i, cmd in enumerate(cmds):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
            wall[i].append((time.perf_counter() - start) * 1000)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu[i].append((after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) * 1000)
    return [(statistics.median(w), statistics.mean(c)) for w, c in zip(wall, cpu)]

def report(label, cmd, alone, floors):
    measured = times_ms(cmd, alone, *floors)
    (w_run, c_run), (w_true, c_true) = measured[0], measured[1]
    print(f"{label}: run of true {w_run:.2f} ms, true alone {w_true:.2f} ms: {w_run - w_true:.2f} ms over it "
          f"(wall, median of {runs}); CPU {c_run:.2f} ms against {c_true:.2f} ms: {c_run - c_true:.2f} ms over it (mean)")
    if floors:
        (w_bare, c_bare), (w_floor, c_floor) = measured[2], measured[3]
        print(f"    spawning alone {w_bare:.2f} ms: {w_bare - w_true:.2f} ms over true (wall); CPU {c_bare - c_true:.2f} ms")
        print(f"    spawn floor {w_floor:.2f} ms: {w_floor - w_true:.2f} ms over true, the run {w_run - w_floor:.2f} ms over "
              f"the floor (wall); CPU {c_floor - c_true:.2f} and {c_run - c_floor:.2f} ms")

floors = [[floor, "-", "true"], [floor, work + "/data", "true"]] if floor else []
report("(a) ordinary user", prefix + [binary, "run", "--spec", spec], prefix + ["true"], [prefix + f for f in floors])
if user:
    report("(b) root acting for a user", [binary, "run", "--as-user", user, "--spec", spec], ["true"], floors)
EOF
