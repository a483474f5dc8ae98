#!/usr/bin/env bash
# Whole sandboxed `retort-core run`s with the stand-in Firecracker monitor and a
# busybox guest, measured from outside:
#  (a) from the start of the run to the guest agent's first transcript line,
#      and from the agent's exit to the program's exit (median of
#      SANDBOX_BENCH_RUNS runs, default 7), each split into the program's own
#      time and the monitor's share (from the monitor's start to the first
#      line, and from the agent's last line to the monitor's exit; with the
#      stand-in that share holds its namespace boot and the guest init);
#  (b) lines per second of the 200,000-line Claude Code fixture of
#      host_run_bench.sh printed by the guest agent, next to the same fixture
#      through the host road, in the same run of this script.
# Targets: (a) < 500 ms to the first line, < 250 ms to exit; (b) >= 100,000 lines/s.
#
# Needs root: it runs in a network namespace of its own (the TAP devices and
# nftables tables live and vanish there) and acts for a throwaway user that it
# removes on exit, with its scratch directory.
#
# Usage: bench/sandbox_run_bench.sh [path to retort-core]   (default: build/retort-core;
# the stand-in and retort-init are taken from the same build directory)
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "sandbox_run_bench.sh: needs root" >&2
  exit 1
fi
if [ -z "${RETORT_SANDBOX_BENCH_NETNS:-}" ]; then
  exec env RETORT_SANDBOX_BENCH_NETNS=1 unshare -n "$0" "$@"
fi
source "$(dirname "$0")/binary_env.sh"
build_dir=$(dirname "$bin")
standin=$build_dir/tests/firecracker-standin
init=$build_dir/guest/retort-init
for f in "$standin" "$init"; do
  [ -x "$f" ] || { echo "sandbox_run_bench.sh: $f is missing (build the tests)" >&2; exit 1; }
done

user=rsbxbench$$
useradd -M -d "$work/home" -s /usr/sbin/nologin -U "$user"
trap 'userdel "$user" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -m 0700 "$work/home" "$work/tmp"
chown "$user:" "$work/home"

# The fixture of host_run_bench.sh.
python3 "$(dirname "$0")/claude_fixture.py" "$work/fixture.ndjson"
chmod 0644 "$work/fixture.ndjson"

# The guest: busybox, retort-init and the fixture.
tree=$work/guest
mkdir -p "$tree"/{bin,sbin,etc,proc,sys,dev,run,tmp,workspace,usr/bin}
cp /bin/busybox "$tree/bin/busybox"
for applet in $(/bin/busybox --list); do [ "$applet" = busybox ] || ln -s busybox "$tree/bin/$applet"; done
cp "$init" "$tree/sbin/retort-init"
cp "$work/fixture.ndjson" "$tree/fixture.ndjson"
: >"$tree/etc/resolv.conf"
echo "root:x:0:0:root:/root:/bin/sh" >"$tree/etc/passwd"
truncate -s 256M "$work/rootfs.ext4"
mkfs.ext4 -q -F -d "$tree" "$work/rootfs.ext4"
echo kernel >"$work/vmlinux"

# The monitor, wrapped so that its start and end are on record.
cat >"$work/monitor.sh" <<EOF
#!/bin/sh
date +%s.%N >>"$work/monitor.times"
"$standin" "\$@"
status=\$?
date +%s.%N >>"$work/monitor.times"
exit \$status
EOF
chmod 0755 "$work/monitor.sh"

export TMPDIR=$work/tmp RETORT_DNS_UPSTREAM=127.0.0.1:9
unset SUDO_USER SUDO_UID SUDO_GID RETORT_KERNEL
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$bin" "$user" "$work" "${SANDBOX_BENCH_RUNS:-7}" <<'EOF'
import json, os, statistics, subprocess, sys, time

binary, user, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
sandbox_args = ["--as-user", user, "--kernel", f"{work}/vmlinux", "--rootfs", f"{work}/rootfs.ext4",
                "--firecracker", f"{work}/monitor.sh"]

def spec(adapter, cmd):
    return json.dumps({"adapter": adapter, "cmd": cmd, "wall-clock-seconds": 3600, "workspace-disk-mb": 64})

def timed_run(args):
    """Runs the program; gives the start, the arrival of the first and of the last
    agent line, the program's exit, the monitor's start and end, and the lines."""
    try:
        os.unlink(f"{work}/monitor.times")
    except FileNotFoundError:
        pass
    first = last = None
    lines = 0
    start = time.time()
    proc = subprocess.Popen([binary, "run"] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    for raw in proc.stdout:
        event = json.loads(raw)
        if event["type"] in ("run_started", "run_ended", "egress_denied"):
            continue
        last = time.time()
        if first is None:
            first = last
        lines += 1
    proc.wait()
    end = time.time()
    if proc.returncode != 0:
        sys.exit(f"run failed with exit code {proc.returncode}")
    monitor = []
    if os.path.exists(f"{work}/monitor.times"):
        monitor = [float(t) for t in open(f"{work}/monitor.times").read().split()]
    return start, first, last, end, monitor, lines

def ms(seconds):
    return f"{seconds * 1000:.0f} ms"

rows = []
for _ in range(runs):
    start, first, last, end, monitor, _ = timed_run(["--spec", spec("plain", ["sh", "-c", "echo first; echo last"])]
                                                    + sandbox_args)
    rows.append({"to_first": first - start, "first_own": monitor[0] - start, "first_monitor": first - monitor[0],
                 "to_exit": end - last, "exit_monitor": monitor[1] - last, "exit_own": end - monitor[1]})
med = {key: statistics.median(r[key] for r in rows) for key in rows[0]}
print(f"(a) start to first line: {ms(med['to_first'])} (target < 500 ms; program {ms(med['first_own'])}, "
      f"monitor and guest {ms(med['first_monitor'])}); median of {runs}, "
      f"range {ms(min(r['to_first'] for r in rows))}-{ms(max(r['to_first'] for r in rows))}")
print(f"(a) agent exit to program exit: {ms(med['to_exit'])} (target < 250 ms; monitor and guest "
      f"{ms(med['exit_monitor'])}, program {ms(med['exit_own'])}); median of {runs}, "
      f"range {ms(min(r['to_exit'] for r in rows))}-{ms(max(r['to_exit'] for r in rows))}")

fixture = f"{work}/fixture.ndjson"
fixture_lines = sum(1 for _ in open(fixture))
start, first, last, end, _, lines = timed_run(["--spec", spec("claude-code", ["cat", "/fixture.ndjson"])] + sandbox_args)
print(f"(b) sandboxed, {fixture_lines} fixture lines ({lines} events): {fixture_lines / (end - start):,.0f} lines/s "
      f"over the whole run ({end - start:.3f} s), {fixture_lines / (last - first):,.0f} lines/s from the first "
      f"line to the last ({last - first:.3f} s); target >= 100,000")
start, first, last, end, _, lines = timed_run(["--spec", spec("claude-code", ["cat", fixture]), "--as-user", user])
print(f"(b) host road, same fixture ({lines} events): {fixture_lines / (end - start):,.0f} lines/s over the whole "
      f"run ({end - start:.3f} s), {fixture_lines / (last - first):,.0f} lines/s from the first line to the last")
EOF
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
