#!/usr/bin/env bash
# Claude Code in a guest image built by scripts/guest-image.sh, run sandboxed in
# the stand-in Firecracker monitor against a stand-in model API, measured from
# outside. Not part of the test suite: it downloads Debian packages and the
# agent's CLI from npm.
#
#  1. Builds the image (--agent claude-code) and times it, then times a second
#     call that reuses it; prints the ext4 image's size (the file, its blocks
#     and what its file system uses) and the OCI layer's size.
#  2. Starts bench/stand_in_model_api.py on a host of its own: a second network
#     namespace behind a veth pair, 198.51.100.7 on its far end, named
#     "model-api.test", serving HTTPS on port 443 with a certificate of a
#     throwaway CA made here, and the name server for that name on port 53.
#  3. Runs `retort-core run` sandboxed, acting for a throwaway user: adapter
#     "claude-code", `claude -p` in print mode with stream-json output and its
#     permission bypass, an allow-list of "model-api.test" (the adapter adds the
#     Anthropic API host of its own), ANTHROPIC_BASE_URL in "env" and a dummy
#     ANTHROPIC_API_KEY in "secrets", which the model repeats so that the record
#     shows it redacted. The guest gets the CA in "env" and writes it to the
#     workspace for NODE_EXTRA_CA_CERTS before it starts claude.
#  4. Prints the time from the start to the first transcript line, to the first
#     line of the agent, to its first typed event, and to the end; the typed
#     events seen; the "egress_denied" events; what the model API was asked.
#     Saves the transcript, the program's standard error, the run directory's
#     records, the API's request log and the figures in the results directory.
#
# The run happens inside a network namespace and a mount namespace of this
# script's own: the run's TAP, nftables table and the veth pair vanish with it,
# /etc/hosts is bound over there only (the run's proxy finds the stand-in by
# name), and nothing can reach any address outside them. On exit it removes the
# throwaway user and its scratch directory and stops what it started.
#
# Usage: bench/claude_image_bench.sh [--image DIR] [--agent-version V] [--fresh]
#            [--results DIR] [--quiet-telemetry] [--mirror URL] [--binary PATH]
#   --image DIR        where the image is built or reused (default /var/tmp/retort-claude-image)
#   --agent-version V  the Claude Code version (default: guest-image.sh's, the latest)
#   --fresh            remove the image first, so that the build is timed cold
#   --results DIR      where the records go (default /var/tmp/retort-claude-bench/<UTC time>)
#   --quiet-telemetry  set Claude Code's DISABLE_TELEMETRY=1 and
#                      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 (without them, any
#                      call it makes to another host shows as an "egress_denied" event)
#   --mirror URL       the Debian mirror for guest-image.sh
#   --binary PATH      retort-core (default build/retort-core; the stand-in monitor and
#                      retort-init are taken from the same build directory)
#
# Needs root, python3, openssl, ip, unshare, nsenter, useradd and what
# scripts/guest-image.sh needs (mmdebstrap, mkfs.ext4).
set -euo pipefail
me=claude_image_bench.sh
# shellcheck source=image_bench_lib.sh
. "$(dirname "$0")/image_bench_lib.sh"

# The run itself, inside the namespaces the outer part made (see the end).
inner() {
  # Short: the stand-in monitor's sockets go below $work/tmp, and a socket's
  # path has room for 107 bytes.
  work=$(mktemp -d /var/tmp/rcb.XXXXXX)
  chmod 0755 "$work"
  user=rclbench$$
  holder= server=
  cleanup() {
    local status=$?
    set +e
    [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    [ -n "$holder" ] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
    userdel "$user" 2>/dev/null || true
    rm -rf "$work"
    exit "$status"
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM HUP

  ip link set lo up
  # The model API's host: a namespace of its own behind a veth pair, so that it
  # is not one of this host's addresses (the run's proxy refuses those).
  api_ip=198.51.100.7 api_name=model-api.test
  unshare -n sleep infinity &
  holder=$!
  for _ in $(seq 100); do
    [ "$(readlink /proc/$holder/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.05
  done
  ip link add rcb-host type veth peer name rcb-api netns "$holder"
  ip addr add 192.0.2.1/32 dev rcb-host
  ip link set rcb-host up
  ip route add "$api_ip/32" dev rcb-host
  nsenter -t "$holder" -n sh -c "ip link set lo up && ip addr add $api_ip/32 dev rcb-api && ip link set rcb-api up &&
    ip route add 192.0.2.1/32 dev rcb-api"

  # A throwaway CA and the API's certificate.
  (
    cd "$work"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=retort bench throwaway CA" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    openssl req -newkey rsa:2048 -nodes -keyout api.key -out api.csr -subj "/CN=$api_name"
    printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$api_name" >api.ext
    openssl x509 -req -in api.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out api.pem -days 2 -extfile api.ext
  ) >"$work/openssl.log" 2>&1 || die "openssl failed: $(cat "$work/openssl.log")"

  : >"$results/api.log"
  nsenter -t "$holder" -n python3 "$here/stand_in_model_api.py" --address "$api_ip" --port 443 --dns-port 53 \
    --cert "$work/api.pem" --key "$work/api.key" --name "$api_name" --log "$results/api.log" \
    >"$work/api.out" 2>"$results/api.stderr" &
  server=$!
  for _ in $(seq 100); do
    grep -q listening "$work/api.out" 2>/dev/null && break
    kill -0 "$server" 2>/dev/null || die "the stand-in model API did not start: $(cat "$results/api.stderr")"
    sleep 0.1
  done
  grep -q listening "$work/api.out" || die "the stand-in model API did not start in 10 s"

  # The run's proxy resolves the name with the system's resolver; the guest's
  # own lookups go through the run's DNS filter to the API host's name server.
  cp /etc/hosts "$work/hosts"
  echo "$api_ip $api_name" >>"$work/hosts"
  mount --bind "$work/hosts" /etc/hosts
  export RETORT_DNS_UPSTREAM=$api_ip:53

  useradd -M -d "$work/home" -s /usr/sbin/nologin -U "$user"
  mkdir -m 0700 "$work/home" "$work/tmp"
  chown "$user:" "$work/home"
  echo kernel >"$work/vmlinux"
  export TMPDIR=$work/tmp
  unset SUDO_USER SUDO_UID SUDO_GID RETORT_KERNEL

  python3 - "$bin" "$user" "$work" "$results" "$image/rootfs.ext4" "$standin" "$api_name" "$quiet_telemetry" <<'EOF'
import json, os, pwd, shutil, subprocess, sys, time

binary, user, work, results, rootfs, standin, api_name, quiet = sys.argv[1:9]
api_key = "sk-ant-bench-" + os.urandom(12).hex()
ca_file = "/workspace/.model-api-ca.pem"
task = "Write hello.txt in the current directory."
env = {"ANTHROPIC_BASE_URL": f"https://{api_name}", "NODE_EXTRA_CA_CERTS": ca_file,
       "MODEL_API_CA": open(f"{work}/ca.pem").read()}
if quiet == "1":
    env |= {"DISABLE_TELEMETRY": "1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1"}
spec = {"adapter": "claude-code",
        "cmd": ["sh", "-c", 'printf "%s\\n" "$MODEL_API_CA" >"$NODE_EXTRA_CA_CERTS" && '
                'exec claude -p "$1" --output-format stream-json --verbose --dangerously-skip-permissions',
                "sh", task],
        "env": env, "secrets": {"ANTHROPIC_API_KEY": api_key}, "egress-endpoints": [api_name],
        "wall-clock-seconds": 300, "stop-grace-seconds": 5, "memory-mb": 2048, "vcpus": 2, "workspace-disk-mb": 512}
args = [binary, "run", "--as-user", user, "--kernel", f"{work}/vmlinux", "--rootfs", rootfs,
        "--firecracker", standin, "--spec", json.dumps(spec)]

untyped = {"run_started", "run_ended", "output", "egress_denied"}
marks = {}
lines = []
start = time.time()
with open(f"{results}/stderr.txt", "wb") as err:
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
    for raw in proc.stdout:
        now = time.time()
        lines.append(raw)
        marks.setdefault("first transcript line", now)
        try:
            kind = json.loads(raw).get("type", "?")
        except ValueError:
            kind = "?"
        if kind not in ("run_started", "run_ended", "egress_denied"):
            marks.setdefault("first agent line", now)
        if kind not in untyped:
            marks.setdefault("first typed agent event", now)
    proc.wait()
end = time.time()
with open(f"{results}/transcript.ndjson", "wb") as f:
    f.writelines(lines)

events = [json.loads(l) for l in lines]
text = b"".join(lines).decode("utf-8", "replace")
home = pwd.getpwnam(user).pw_dir
run_id = next((e.get("run_id") for e in events if e.get("run_id")), None)
for root, dirs, files in os.walk(home):
    if os.path.basename(root) == run_id:
        for name in files:
            shutil.copy(os.path.join(root, name), f"{results}/run-dir-{name}")

out = []
def say(line=""):
    out.append(line)
    print(line, flush=True)

def ms(seconds):
    return f"{seconds * 1000:.0f} ms"

say(f"run: exit code {proc.returncode}; {len(events)} transcript lines; run id {run_id}")
for name in ("first transcript line", "first agent line", "first typed agent event"):
    say(f"  start to {name}: {ms(marks[name] - start) if name in marks else 'never'}")
say(f"  start to the program's exit: {ms(end - start)}")
ended = [e for e in events if e.get("type") == "run_ended"]
say(f"  run_ended: {json.dumps({k: v for k, v in ended[-1].items() if k in ('exit_code', 'reason')}) if ended else 'missing'}")
typed = {}
for e in events:
    if e.get("type") not in untyped:
        typed[e["type"]] = typed.get(e["type"], 0) + 1
say("typed agent events: " + (", ".join(f"{k} x{v}" for k, v in typed.items()) or "none"))
for e in events:
    if e.get("type") == "tool_call":
        say(f"  tool_call: {json.dumps({k: v for k, v in e.items() if k not in ('ts', 'run_id', 'seq')})[:300]}")
denied = [e for e in events if e.get("type") == "egress_denied"]
say(f"egress_denied events: {len(denied)}")
for e in denied:
    say(f"  {e.get('destination')} ({e.get('protocol')}): {e.get('reason')}")
say(f"API key in the clear in the transcript: {'YES' if api_key in text else 'no'}; "
    f"marked <redacted:ANTHROPIC_API_KEY>: {text.count('<redacted:ANTHROPIC_API_KEY>')} times")
requests = [json.loads(l) for l in open(f"{results}/api.log")]
say(f"model API requests: {len(requests)}")
for r in requests:
    say(f"  {r['method']} {r['path']} -> {r['status']}" +
        (f" (model {r.get('model')}, stream {r.get('stream')}, {r.get('tools')} tools, reply {r.get('reply')})"
         if 'reply' in r else ""))
with open(f"{results}/figures.txt", "a") as f:
    f.write("\n".join(out) + "\n")
sys.exit(0 if proc.returncode == 0 else 1)
EOF
}

if [ "${RETORT_CLAUDE_BENCH_INNER:-}" = 1 ]; then
  inner
  exit
fi

image=/var/tmp/retort-claude-image agent_version= fresh= results= quiet_telemetry=0 mirror= bin=$root/build/retort-core
while [ $# -gt 0 ]; do
  case $1 in
    --image) image=${2:-}; shift 2 || usage ;;
    --agent-version) agent_version=${2:-}; shift 2 || usage ;;
    --fresh) fresh=1; shift ;;
    --results) results=${2:-}; shift 2 || usage ;;
    --quiet-telemetry) quiet_telemetry=1; shift ;;
    --mirror) mirror=${2:-}; shift 2 || usage ;;
    --binary) bin=${2:-}; shift 2 || usage ;;
    -h | --help) usage ;;
    *) echo "$me: unknown argument \"$1\"" >&2; usage ;;
  esac
done
[ -n "$image" ] && [ -n "$bin" ] || usage

[ "$(id -u)" -eq 0 ] || die "needs root (the image's files get their owners; the run makes TAP devices and namespaces)"
for tool in python3 openssl ip unshare nsenter useradd userdel mount mmdebstrap mkfs.ext4 dumpe2fs debugfs; do
  command -v "$tool" >/dev/null || die "needs $tool (scripts/install-deps.sh installs what the project uses)"
done
bin=$(realpath "$bin")
build_dir=$(dirname "$bin")
standin=$build_dir/tests/firecracker-standin
init=$build_dir/guest/retort-init
for f in "$bin" "$standin" "$init"; do
  [ -x "$f" ] || die "$f is missing (build the program and its tests: scripts/build.sh)"
done
results=${results:-/var/tmp/retort-claude-bench/$(date -u +%Y%m%dT%H%M%SZ)}
mkdir -p "$results"
results=$(realpath "$results")

build_args=(--out "$image" --agent claude-code --init "$init")
[ -n "$agent_version" ] && build_args+=(--agent-version "$agent_version")
[ -n "$mirror" ] && build_args+=(--mirror "$mirror")
if [ -n "$fresh" ]; then
  rm -rf "$image"
fi
seconds() { python3 -c 'import sys, time; print(f"{time.time() - float(sys.argv[1]):.1f} s")' "$1"; }
{
  echo "claude_image_bench.sh at $(date -u +%FT%TZ) on $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "retort-core $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?'); guest-image.sh ${build_args[*]}"
} | tee "$results/figures.txt"

started=$(date +%s.%N)
"$root/scripts/guest-image.sh" "${build_args[@]}" >"$results/image-build.log" 2>&1 ||
  die "the image build failed; see $results/image-build.log"
cold=$(seconds "$started")
if grep -q "is up to date" "$results/image-build.log"; then
  cold="not measured: $image was reused (--fresh builds it anew)"
fi
started=$(date +%s.%N)
"$root/scripts/guest-image.sh" "${build_args[@]}" >"$results/image-reuse.log" 2>&1 ||
  die "the second image build failed; see $results/image-reuse.log"
reused=$(seconds "$started")
grep -q "is up to date" "$results/image-reuse.log" || reused="$reused (built again: the image was not reused)"

resolved=$(sed -n 's/^agent=@anthropic-ai\/claude-code@//p' "$image/inputs")
installed=$(debugfs -R "cat /usr/local/lib/node_modules/@anthropic-ai/claude-code/package.json" "$image/rootfs.ext4" \
  2>/dev/null | python3 -c 'import json, sys; print(json.load(sys.stdin)["version"])' 2>/dev/null || echo '?')
{
  echo "image: $image (Claude Code $installed; \"${agent_version:-latest}\" was $resolved when it was built)"
  echo "  build, cold: $cold"
  echo "  build, same inputs again: $reused"
  echo "  $(image_sizes "$image")"
} | tee -a "$results/figures.txt"

export RETORT_CLAUDE_BENCH_INNER=1 bin standin image results quiet_telemetry here
set +e
unshare -n -m --propagation private "$0"
status=$?
set -e
echo "records: $results"
exit $status
