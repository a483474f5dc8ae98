#!/usr/bin/env bash
# The egress proxy and DNS filter under load, side by side with tinyproxy and
# dnsmasq in one run, inside a network namespace of its own (the proxy refuses
# loopback upstreams, so the upstream lives on 198.51.100.7 there):
#  (a) one tunnel's bulk throughput (1 GiB) next to a direct TCP copy and tinyproxy;
#  (b) tunnels opened per second by 32 concurrent clients, next to tinyproxy;
#  (c) DNS queries per second answered (allowed names, forwarded to a local
#      upstream), next to dnsmasq forwarding to the same upstream without a cache;
#  (d) the proxy's peak memory with 256 idle tunnels open.
# Targets: (a) >= 80% of direct and ahead of tinyproxy, (b) ahead of tinyproxy,
# (c) at least dnsmasq's rate, (d) < 32 MiB.
#
# Usage (as root): bench/egress_bench.sh [path to egress_bench_tool]
#   default: build/bench/egress_bench_tool (scripts/build.sh builds it)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=$(realpath "${1:-${RETORT_BUILD_DIR:-$root/build}/bench/egress_bench_tool}")

if [ -z "${EGRESS_BENCH_IN_NETNS:-}" ]; then
  for program in tinyproxy dnsmasq; do
    command -v "$program" >/dev/null || PATH=$PATH:/usr/sbin command -v "$program" >/dev/null || {
      echo "egress_bench: $program is missing; run scripts/install-deps.sh" >&2
      exit 1
    }
  done
  export EGRESS_BENCH_IN_NETNS=1 PATH=$PATH:/usr/sbin
  exec unshare --net -- "$0" "$tool"
fi

ip link set lo up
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
start_printing "$tool" proxy "$upstream_ip"
proxy_port=$started_ports
proxy_pid=$started_pid
start_printing "$tool" relay "$upstream_ip" "$sink_port"
relay_port=$started_ports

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
tiny=$(best "$tool" bulk "$tiny_port" "$upstream_ip" "$sink_port" "$gib")
plain=$(best "$tool" bulk "$relay_port" "$upstream_ip" "$sink_port" "$gib")
echo "    direct TCP    $direct"
echo "    retort proxy  $ours ($(python3 -c "print(f'{100*$ours/$direct:.0f}')")% of direct)"
echo "    tinyproxy     $tiny"
echo "    plain relay   $plain (blocking threads and splice, no checks: the ceiling for a relay here)"

echo "(b) tunnels opened per second (CONNECT, 200, one echoed byte), 32 clients, 5 s"
echo "    retort proxy  $("$tool" rate "$proxy_port" "$upstream_ip" "$echo_port" 32 5)"
echo "    tinyproxy     $("$tool" rate "$tiny_port" "$upstream_ip" "$echo_port" 32 5)"

echo "(d) proxy memory with 256 idle tunnels"
coproc IDLE { "$tool" idle "$proxy_port" "$upstream_ip" "$echo_port" 256; }
read -r ready <&"${IDLE[0]}"
grep -E '^(VmHWM|VmRSS)' "/proc/$proxy_pid/status" | sed 's/^/    /'
exec {IDLE[1]}>&-
wait "$IDLE_PID" 2>/dev/null || true

echo "(c) DNS queries answered per second (allowed name, forwarded), 32 clients, 5 s"
start_printing "$tool" resolver
resolver_port=$started_ports
start_printing "$tool" dns "$resolver_port" allowed.test
dns_port=$started_ports
# dnsmasq listens on TCP too: a fixed port, free in this namespace of our own.
masq_port=5353
dnsmasq --keep-in-foreground --no-resolv --no-hosts --cache-size=0 --dns-forward-max=1000 \
  --listen-address=127.0.0.1 --bind-interfaces --port="$masq_port" --server="127.0.0.1#$resolver_port" \
  --user=root --pid-file= --log-facility=/dev/null &
pids+=($!)
sleep 0.3
echo "    DNS filter    $("$tool" dnsload "$dns_port" 32 5 allowed.test)"
echo "    dnsmasq       $("$tool" dnsload "$masq_port" 32 5 allowed.test)"
echo "load average: $(cut -d" " -f1-3 /proc/loadavg)"
