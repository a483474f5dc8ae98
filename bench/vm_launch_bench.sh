#!/usr/bin/env bash
# Host side of a microVM launch (stand-in monitor), empty 10 GiB disk and a disk
# seeded with VM_BENCH_MIB MiB (default 100) in VM_BENCH_FILES files (default
# 2000), next to a bare `mkfs.ext4 -F -d` of the same tree, all in one run.
# Needs root: it runs the benchmark in a network namespace of its own, where the
# TAP device lives and vanishes with it. Its scratch directory goes on exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${RETORT_BENCH_BUILD_DIR:-$root/build-bench}
mib=${VM_BENCH_MIB:-100}
files=${VM_BENCH_FILES:-2000}

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRETORT_BUILD_BENCH=ON -DRETORT_BUILD_TESTS=ON \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j4 --target vm_launch_bench firecracker-standin retort-init >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/retort-vm-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The guest: busybox and retort-init.
tree=$work/guest
mkdir -p "$tree"/{bin,sbin,etc,proc,sys,dev,run,tmp,workspace}
cp /bin/busybox "$tree/bin/busybox"
for applet in $(/bin/busybox --list); do [ "$applet" = busybox ] || ln -s busybox "$tree/bin/$applet"; done
cp "$build/guest/retort-init" "$tree/sbin/retort-init"
: >"$tree/etc/resolv.conf"
mkfs.ext4 -q -F -d "$tree" "$work/rootfs.ext4" 32M

# The seed: incompressible files of equal size.
python3 - "$work/seed" "$mib" "$files" <<'PY'
import os, sys
dest, mib, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
size = mib * 1024 * 1024 // files
for i in range(files):
    d = os.path.join(dest, f"d{i // 100:02d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:04d}.bin"), "wb") as f:
        f.write(os.urandom(size))
PY
sync

# The machine may be shared: the figures mean little without its load.
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
trap 'echo "load average after: $(cut -d" " -f1-3 /proc/loadavg)"; rm -rf "$work"' EXIT
export TMPDIR=$work RETORT_BENCH_FIRECRACKER=$build/tests/firecracker-standin RETORT_BENCH_ROOTFS=$work/rootfs.ext4 \
  RETORT_BENCH_SEED=$work/seed RETORT_BENCH_SCRATCH=$work
unshare -n sh -c 'ip tuntap add dev tap-bench mode tap && ip link set tap-bench up && exec "$0" "$@"' \
  "$build/bench/vm_launch_bench" "$@"
