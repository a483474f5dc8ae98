#!/usr/bin/env bash
# The egress proxy and DNS filter under load, side by side with tinyproxy and
# dnsmasq in one run, inside a network namespace of its own (the proxy refuses
# loopback upstreams, so the upstream lives on 198.51.100.7 there):
#  (a) one tunnel's bulk throughput (1 GiB) next to a direct TCP copy and tinyproxy;
#  (b) tunnels opened per second by 32 concurrent clients, next to tinyproxy;
#  (c) DNS queries per second answered (allowed names, forwarded to a local
#      upstream), next to dnsmasq forwarding to the same upstream without a cache;
#  (d) the proxy's peak memory with 256 idle tunnels open;
#  (e) the proxy's pipe memory with 256 tunnels whose far end never reads, each
#      written into by its client until nothing more moves.
# Targets: (a) >= 90% of the plain relay and ahead of tinyproxy, (b) ahead of tinyproxy,
# (c) at least dnsmasq's rate, (d) < 32 MiB, (e) < 32 MiB.
#
# Usage (as root): bench/egress_bench.sh [path to egress_bench_tool [path to a baseline's]]
#   default: build/bench/egress_bench_tool (scripts/build.sh builds it). With a
#   baseline tool (built from an earlier commit), its proxy and DNS filter run
#   beside these in the same namespace and are measured the same way, for a
#   before-and-after comparison in one run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=$(realpath "${1:-${RETORT_BUILD_DIR:-$root/build}/bench/egress_bench_tool}")
baseline=${2:+$(realpath "$2")}

if [ -z "${EGRESS_BENCH_IN_NETNS:-}" ]; then
  for program in tinyproxy dnsmasq; do
    command -v "$program" >/dev/null || PATH=$PATH:/usr/sbin command -v "$program" >/dev/null || {
      echo "egress_bench: $program is missing; run scripts/install-deps.sh" >&2
      exit 1
    }
  done
  export EGRESS_BENCH_IN_NETNS=1 PATH=$PATH:/usr/sbin
  exec unshare --net -- "$0" "$tool" ${baseline:+"$baseline"}
fi

ip link set lo up
# Tens of thousands of tunnels a second leave their upstream ports in TIME_WAIT:
# give this namespace (these settings are its own) ports enough to reuse.
sysctl -qw net.ipv4.ip_local_port_range="1024 65535" net.ipv4.tcp_tw_reuse=1
ip addr add 198.51.100.7/32 dev lo
upstream_ip=198.51.100.7
work=$(mktemp -d "${TMPDIR:-/tmp}/retort-egress-bench-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a server that prints its port(s) as its first line; sets $started_pid
# and $started_ports.
start_printing() {
  local out=$work/out.$RANDOM
  mkfifo "$out"
  "$@" > "$out" &
  started_pid=$!
  pids+=("$started_pid")
  read -r started_ports < "$out"
}

start_printing "$tool" upstream "$upstream_ip"
read -r sink_port echo_port <<< "$started_ports"
start_printing "$tool" stall "$upstream_ip"
stall_port=$started_ports
# Entries name their ports: an entry without one allows only 443 and 80.
start_printing "$tool" proxy "$upstream_ip:$sink_port" "$upstream_ip:$echo_port" "$upstream_ip:$stall_port"
proxy_port=$started_ports
proxy_pid=$started_pid
start_printing "$tool" relay "$upstream_ip" "$sink_port"
relay_port=$started_ports
if [ -n "$baseline" ]; then
  start_printing "$baseline" proxy "$upstream_ip:$sink_port" "$upstream_ip:$echo_port" "$upstream_ip:$stall_port"
  before_port=$started_ports
fi

tiny_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/tinyproxy.conf" <<CONF
User nobody
Group nogroup
Port $tiny_port
Listen 127.0.0.1
Timeout 600
MaxClients 1024
LogLevel Critical
Allow 127.0.0.1
CONF
tinyproxy -d -c "$work/tinyproxy.conf" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do (echo > /dev/tcp/127.0.0.1/$tiny_port) 2>/dev/null && break; sleep 0.05; done

echo "load average: $(cut -d" " -f1-3 /proc/loadavg)"
gib=$((1024 * 1024 * 1024))
echo "(a) bulk copy of 1 GiB through one tunnel, GB/s (best of 3)"
best() { local best=0 v; for _ in 1 2 3; do v=$("$@"); best=$(python3 -c "print(max($best, $v))"); done; echo "$best"; }
direct=$(best "$tool" bulk 0 "$upstream_ip" "$sink_port" "$gib")
ours=$(best "$tool" bulk "$proxy_port" "$upstream_ip" "$sink_port" "$gib")
[ -z "$baseline" ] || before=$(best "$tool" bulk "$before_port" "$upstream_ip" "$sink_port" "$gib")
tiny=$(best "$tool" bulk "$tiny_port" "$upstream_ip" "$sink_port" "$gib")
plain=$(best "$tool" bulk "$relay_port" "$upstream_ip" "$sink_port" "$gib")
echo "    direct TCP    $direct"
echo "    retort proxy  $ours ($(python3 -c "print(f'{100*$ours/$direct:.0f}% of direct, {100*$ours/$plain:.0f}% of the plain relay')"))"
[ -z "$baseline" ] || echo "    baseline      $before ($(python3 -c "print(f'{100*$before/$plain:.0f}% of the plain relay')"))"
echo "    tinyproxy     $tiny"
echo "    plain relay   $plain (blocking threads and splice, no checks: the ceiling for a relay here)"

echo "(b) tunnels opened per second (CONNECT, 200, a ClientHello echoed), 32 clients, 5 s"
echo "    retort proxy  $("$tool" rate "$proxy_port" "$upstream_ip" "$echo_port" 32 5)"
[ -z "$baseline" ] || echo "    baseline      $("$tool" rate "$before_port" "$upstream_ip" "$echo_port" 32 5)"
echo "    tinyproxy     $("$tool" rate "$tiny_port" "$upstream_ip" "$echo_port" 32 5)"

echo "(d) proxy memory with 256 idle tunnels"
coproc IDLE { "$tool" idle "$proxy_port" "$upstream_ip" "$echo_port" 256; }
read -r ready <&"${IDLE[0]}"
grep -E '^(VmHWM|VmRSS)' "/proc/$proxy_pid/status" | sed 's/^/    /'
exec {IDLE[1]}>&-
wait "$IDLE_PID" 2>/dev/null || true

echo "(e) proxy pipe memory with 256 tunnels whose far end never reads"
coproc FILL { "$tool" fill "$proxy_port" "$upstream_ip" "$stall_port" 256; }
read -r ready <&"${FILL[0]}"
python3 - "$proxy_pid" <<'PY'
import fcntl, os, struct, sys, termios
pid = sys.argv[1]
capacity = held = pipes = 0
for fd in os.listdir(f"/proc/{pid}/fd"):
    path = f"/proc/{pid}/fd/{fd}"
    try:
        if not os.readlink(path).startswith("pipe:"):
            continue
        flags = int(open(f"/proc/{pid}/fdinfo/{fd}").read().split("flags:")[1].split()[0], 8)
        if flags & os.O_ACCMODE != os.O_RDONLY:
            continue  # each pipe once, at its read end
        f = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        continue
    try:
        capacity += fcntl.fcntl(f, 1032)  # F_GETPIPE_SZ
        held += struct.unpack("i", fcntl.ioctl(f, termios.FIONREAD, b"\0" * 4))[0]
        pipes += 1
    finally:
        os.close(f)
print(f"    {pipes} pipes: {capacity / 2**20:.1f} MiB capacity, {held / 2**20:.1f} MiB held")
PY
exec {FILL[1]}>&-
wait "$FILL_PID" 2>/dev/null || true

echo "(c) DNS queries answered per second (allowed name, forwarded), 32 clients, 5 s"
start_printing "$tool" resolver
resolver_port=$started_ports
start_printing "$tool" dns "$resolver_port" allowed.test
dns_port=$started_ports
if [ -n "$baseline" ]; then
  start_printing "$baseline" dns "$resolver_port" allowed.test
  before_dns_port=$started_ports
fi
# dnsmasq listens on TCP too: a fixed port, free in this namespace of our own.
masq_port=5353
dnsmasq --keep-in-foreground --no-resolv --no-hosts --cache-size=0 --dns-forward-max=1000 \
  --listen-address=127.0.0.1 --bind-interfaces --port="$masq_port" --server="127.0.0.1#$resolver_port" \
  --user=root --pid-file= --log-facility=/dev/null &
pids+=($!)
sleep 0.3
echo "    DNS filter    $("$tool" dnsload "$dns_port" 32 5 allowed.test)"
[ -z "$baseline" ] || echo "    baseline      $("$tool" dnsload "$before_dns_port" 32 5 allowed.test)"
echo "    dnsmasq       $("$tool" dnsload "$masq_port" 32 5 allowed.test)"
echo "load average: $(cut -d" " -f1-3 /proc/loadavg)"
