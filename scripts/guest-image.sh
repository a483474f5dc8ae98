#!/usr/bin/env bash
# Builds a guest root file system for sandboxed runs from Debian packages:
# minbase with git and CA certificates, our guest init at /sbin/retort-init, an
# unprivileged user "agent" whose home is the workspace and, with --agent, that
# agent's CLI from npm (with Debian's nodejs). It is written twice into DIR:
#   DIR/rootfs.ext4  an ext4 image for `retort-core run --rootfs`
#   DIR/oci/         an OCI image layout of one layer, for a registry and "oci-image"
#
#   scripts/guest-image.sh --out DIR [--agent claude-code|codex|pi] [--agent-version V]
#                          [--suite bookworm] [--mirror URL] [--init PATH]
#
# Runs as root (the files of the image get their owners). Running it again with
# the same inputs reuses what DIR holds; a build that fails or is interrupted
# leaves DIR as it was.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
me=guest-image.sh

die() { echo "$me: $*" >&2; exit 1; }
usage() { echo "usage:" >&2; sed -n '9,10s/^#  *//p' "$0" >&2; exit 2; }

out= agent= agent_version=latest suite=bookworm mirror=http://deb.debian.org/debian init=
while [ $# -gt 0 ]; do
  case $1 in
    --out) out=${2:-}; shift 2 || usage ;;
    --agent) agent=${2:-}; shift 2 || usage ;;
    --agent-version) agent_version=${2:-}; shift 2 || usage ;;
    --suite) suite=${2:-}; shift 2 || usage ;;
    --mirror) mirror=${2:-}; shift 2 || usage ;;
    --init) init=${2:-}; shift 2 || usage ;;
    -h | --help) usage ;;
    *) echo "$me: unknown argument \"$1\"" >&2; usage ;;
  esac
done
[ -n "$out" ] || usage

case $agent in
  "") npm_package= ;;
  claude-code) npm_package=@anthropic-ai/claude-code ;;
  codex) npm_package=@openai/codex ;;
  pi) npm_package=@mariozechner/pi-coding-agent ;;
  *) die "unknown agent \"$agent\" (claude-code, codex or pi)" ;;
esac
# A version is a word npm understands ("latest", 2.1.3, ^2): nothing a shell or
# npm would take for an option.
[[ $agent_version =~ ^[A-Za-z0-9^~.*+=-][A-Za-z0-9^~.*+=_-]*$ && $agent_version != -* ]] ||
  die "invalid --agent-version \"$agent_version\""

[ "$(id -u)" -eq 0 ] || die "run as root: the files of the image must get their owners"
for tool in mmdebstrap mkfs.ext4 tar gzip sha256sum du; do
  command -v "$tool" >/dev/null || die "needs $tool (apt-get install mmdebstrap e2fsprogs)"
done

# The guest init, freshly built from this tree unless --init names one.
if [ -z "$init" ]; then
  build=${RETORT_BUILD_DIR:-$root/build}
  RETORT_BUILD_DIR=$build RETORT_BUILD_TARGET=retort-init "$root/scripts/build.sh" >/dev/null ||
    die "building retort-init failed"
  init=$build/guest/retort-init
fi
[ -x "$init" ] || die "no retort-init at $init"

packages=git,ca-certificates
[ -n "$npm_package" ] && packages=$packages,nodejs,npm

# Everything that decides the image; the same inputs find the same image.
inputs=$(printf '%s\n' "suite=$suite" "mirror=$mirror" "packages=$packages" "agent=${npm_package:+$npm_package@$agent_version}" \
  "init=$(sha256sum <"$init" | cut -d' ' -f1)" "script=$(sha256sum <"$0" | cut -d' ' -f1)")
out=${out%/}
[ -n "$out" ] || die "--out needs a directory other than /"
if [ -f "$out/inputs" ] && [ "$(cat "$out/inputs")" = "$inputs" ] && [ -f "$out/rootfs.ext4" ] &&
   [ -f "$out/oci/index.json" ] && [ -f "$out/manifest-digest" ]; then
  echo "$me: $out is up to date" >&2
  reused=1
else
  reused=
  parent=$(dirname "$out")
  mkdir -p "$parent"
  work=$(mktemp -d "$parent/.guest-image.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  trap 'exit 130' INT TERM HUP
  tree=$work/tree

  hooks=()
  if [ -n "$npm_package" ]; then
    # npm runs inside the image with the image's node; the host's resolver and
    # the CA certificates the host trusts (SSL_CERT_FILE, else the system's
    # bundle, where a proxy's or a mirror's own CA is installed) are lent to it
    # for the download only.
    host_ca=${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt}
    [ -f "$host_ca" ] || die "no CA certificates at $host_ca for the npm download (apt-get install ca-certificates)"
    printf -v host_ca '%q' "$host_ca"
    hooks+=(--customize-hook="cp /etc/resolv.conf \"\$1/etc/resolv.conf\" && cp $host_ca \"\$1/tmp/host-ca.crt\" &&
      chroot \"\$1\" npm install --global --no-fund --no-audit --no-update-notifier --cafile /tmp/host-ca.crt \"$npm_package@$agent_version\" &&
      rm -rf \"\$1/root/.npm\" \"\$1/tmp/host-ca.crt\"")
  fi
  echo "$me: building the root file system ($suite, $packages${npm_package:+, $npm_package@$agent_version})" >&2
  excludes=()
  for dir in doc man info locale; do excludes+=(--dpkgopt="path-exclude=/usr/share/$dir/*"); done
  # Unsafe I/O: the tree is thrown away if anything fails, and fsync per file costs minutes.
  mmdebstrap --quiet --mode=root --variant=minbase --include="$packages" --dpkgopt=force-unsafe-io \
    "${excludes[@]}" "${hooks[@]}" \
    --customize-hook='rm -rf "$1"/var/lib/apt/lists/* "$1"/var/cache/apt/*.bin' \
    "$suite" "$tree" "$mirror" >&2 || die "mmdebstrap failed (is $mirror reachable?)"
  # The init binds its resolver file over this one, which must be a file.
  rm -f "$tree/etc/resolv.conf"
  : >"$tree/etc/resolv.conf"
  # The agent's user: the init runs the agent as "agent" when the image has one,
  # with the workspace as its home (the root file system is read-only).
  echo "agent:x:1000:1000:retort agent:/workspace:/bin/sh" >>"$tree/etc/passwd"
  echo "agent:x:1000:" >>"$tree/etc/group"
  echo "agent:!:19000::::::" >>"$tree/etc/shadow"
  mkdir -p "$tree/workspace"
  chown 1000:1000 "$tree/workspace"
  install -m 0755 "$init" "$tree/sbin/retort-init"

  # The ext4 image: room for half as much again as the content, as the image
  # cache gives an image it builds.
  content=$(du -sm "$tree" | cut -f1)
  size=$(( (content * 3 / 2 > 512 ? content * 3 / 2 : 512) + 256 ))
  mkfs.ext4 -q -F -d "$tree" -b 4096 "$work/rootfs.ext4" "${size}M" >/dev/null || die "mkfs.ext4 failed"

  # The OCI image layout: one gzip layer of the tree, its config and manifest.
  blobs=$work/oci/blobs/sha256
  mkdir -p "$blobs"
  tar --sort=name --numeric-owner --mtime=@0 --xattrs -C "$tree" -cf "$work/layer.tar" .
  diff_id=$(sha256sum <"$work/layer.tar" | cut -d' ' -f1)
  gzip -n -c "$work/layer.tar" >"$work/layer.tar.gz"
  rm "$work/layer.tar"
  layer=$(sha256sum <"$work/layer.tar.gz" | cut -d' ' -f1)
  layer_size=$(stat -c %s "$work/layer.tar.gz")
  mv "$work/layer.tar.gz" "$blobs/$layer"
  blob() {  # writes stdin as a blob; prints "digest size"
    local tmp=$work/blob digest
    cat >"$tmp"
    digest=$(sha256sum <"$tmp" | cut -d' ' -f1)
    mv "$tmp" "$blobs/$digest"
    echo "$digest $(stat -c %s "$blobs/$digest")"
  }
  read -r config config_size < <(printf '%s' \
    '{"architecture":"amd64","os":"linux","config":{"Entrypoint":["/sbin/retort-init"],"User":"0"},' \
    '"rootfs":{"type":"layers","diff_ids":["sha256:'"$diff_id"'"]}}' | blob)
  read -r manifest manifest_size < <(printf '%s' \
    '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",' \
    '"config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:'"$config"'","size":'"$config_size"'},' \
    '"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"sha256:'"$layer"'","size":'"$layer_size"'}]}' |
    blob)
  printf '%s' '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[' \
    '{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:'"$manifest"'","size":'"$manifest_size"',' \
    '"annotations":{"org.opencontainers.image.ref.name":"latest"}}]}' >"$work/oci/index.json"
  printf '%s' '{"imageLayoutVersion":"1.0.0"}' >"$work/oci/oci-layout"
  echo "sha256:$manifest" >"$work/manifest-digest"
  rm -rf "$tree"
  echo "$inputs" >"$work/inputs"

  # Publish: DIR is either the old image or the new one, never half of one.
  chmod 0755 "$work"
  if [ -e "$out" ]; then
    mv "$out" "$work.old"
    mv "$work" "$out"
    rm -rf "$work.old"
  else
    mv "$work" "$out"
  fi
  trap - EXIT
fi

digest=$(cat "$out/manifest-digest")
cat <<EOF
${reused:+(reused) }root file system: $out/rootfs.ext4
  retort-core run --rootfs $out/rootfs.ext4 --spec '...'
OCI image layout: $out/oci (manifest $digest)
  skopeo copy oci:$out/oci:latest docker://REGISTRY/REPOSITORY:TAG
  then name it in the run's --spec: "oci-image": "REGISTRY/REPOSITORY@$digest"
EOF
