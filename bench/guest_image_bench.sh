#!/usr/bin/env bash
# Builds the guest image of each agent with scripts/guest-image.sh and prints,
# for each, the build's wall time, the image's sizes and what the agent's CLI
# answered to --version inside it (the build's last step). Not part of the test
# suite: it downloads Debian packages and the agents' CLIs from npm.
#
# Usage: bench/guest_image_bench.sh [--images DIR] [--fresh] [--results FILE]
#            [--mirror URL] [--init PATH] [AGENT...]
#   AGENT            claude-code, codex, pi (default: all three, one after the other)
#   --images DIR     the images go to DIR/AGENT (default /var/tmp/retort-guest-images)
#   --fresh          remove each image first, so that its build is timed cold
#   --results FILE   the figures are appended there too (default DIR/figures.txt)
#   --mirror URL     the Debian mirror for guest-image.sh
#   --init PATH      the guest init (default: guest-image.sh builds build/guest/retort-init)
#
# Needs root and what scripts/guest-image.sh needs (mmdebstrap, mkfs.ext4, npm),
# and dumpe2fs and python3 for the sizes.
set -euo pipefail
me=guest_image_bench.sh
# shellcheck source=image_bench_lib.sh
. "$(dirname "$0")/image_bench_lib.sh"

images=/var/tmp/retort-guest-images fresh= results= mirror= init= agents=()
while [ $# -gt 0 ]; do
  case $1 in
    --images) images=${2:-}; shift 2 || usage ;;
    --fresh) fresh=1; shift ;;
    --results) results=${2:-}; shift 2 || usage ;;
    --mirror) mirror=${2:-}; shift 2 || usage ;;
    --init) init=${2:-}; shift 2 || usage ;;
    -h | --help) usage ;;
    claude-code | codex | pi) agents+=("$1"); shift ;;
    *) echo "$me: unknown argument \"$1\"" >&2; usage ;;
  esac
done
[ -n "$images" ] || usage
[ ${#agents[@]} -gt 0 ] || agents=(claude-code codex pi)
[ "$(id -u)" -eq 0 ] || die "needs root (the image's files get their owners)"
for tool in python3 dumpe2fs; do
  command -v "$tool" >/dev/null || die "needs $tool (scripts/install-deps.sh installs what the project uses)"
done
mkdir -p "$images"
images=$(realpath "$images")
results=${results:-$images/figures.txt}

say() { echo "$*" | tee -a "$results"; }

say "guest_image_bench.sh at $(date -u +%FT%TZ) on $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg);" \
  "retort-core $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
failed=0
for agent in "${agents[@]}"; do
  image=$images/$agent
  args=(--out "$image" --agent "$agent")
  [ -n "$mirror" ] && args+=(--mirror "$mirror")
  [ -n "$init" ] && args+=(--init "$init")
  [ -z "$fresh" ] || rm -rf "$image"
  log=$images/$agent.log
  started=$(date +%s.%N)
  if ! "$root/scripts/guest-image.sh" "${args[@]}" >"$log" 2>&1; then
    say "$agent: the build failed after $(python3 -c 'import sys, time; print(f"{time.time() - float(sys.argv[1]):.0f} s")' "$started"); its last lines ($log):"
    tail -n 15 "$log" | sed 's/^/  /' | tee -a "$results"
    failed=1
    continue
  fi
  took=$(python3 -c 'import sys, time; print(f"{time.time() - float(sys.argv[1]):.0f} s")' "$started")
  grep -q "is up to date" "$log" && took="$took (reused; --fresh builds it anew)"
  say "$agent: $(sed -n 's/^\(.* on Debian [^;]*\);.*/\1/p' "$log")"
  say "  build: $took"
  say "  $(image_sizes "$image")"
  say "  --version as \"agent\" in the image: $(tr '\n' ' ' <"$image/agent-version" | sed 's/ $//')"
done
exit $failed
