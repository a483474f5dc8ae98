#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running retort-core need.
#
#   scripts/install-deps.sh               everything: building, running, the tests
#   scripts/install-deps.sh build         only building and running (what scripts/demo.sh needs)
#   scripts/install-deps.sh guest-image   the host tools of scripts/guest-image.sh (mmdebstrap, node, npm)
#
# Idempotent: it prints nothing and asks apt nothing when everything is already
# there; otherwise it names the packages before installing them.
set -euo pipefail

build=(
  build-essential cmake ninja-build g++ pkg-config
  libasio-dev nlohmann-json3-dev libcli11-dev libfmt-dev
  libcurl4-openssl-dev libarchive-dev libssl-dev ca-certificates
  googletest libgtest-dev libbenchmark-dev ccache
  # programs retort-core runs
  git e2fsprogs iproute2 nftables iptables coreutils util-linux systemd
)
# scripts/guest-image.sh: the root file system (mmdebstrap, e2fsprogs), and
# node with npm, which read the agent's package on the npm registry.
guest_image=(mmdebstrap e2fsprogs nodejs npm ca-certificates)
tests=(
  # programs the tests run
  python3 skopeo docker-registry procps passwd curl openssl bind9-dnsutils
  # the test guest image (its shell and tools), and the Debian one of
  # scripts/guest-image.sh
  busybox-static mmdebstrap
  # the guest init on a real kernel: the emulator, Debian's cloud kernel and
  # its modules, and cpio for the initramfs
  qemu-system-x86 linux-image-cloud-amd64 cpio
  # the egress benchmark's reference proxy and resolver
  tinyproxy-bin dnsmasq-base
)

case "${1:-all}" in
  all) packages=("${build[@]}" "${tests[@]}") ;;
  build) packages=("${build[@]}") ;;
  guest-image) packages=("${guest_image[@]}") ;;
  *) echo "usage: scripts/install-deps.sh [all|build|guest-image]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi
echo "install-deps: installing ${#missing[@]} Debian packages with apt-get and what they depend on: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
