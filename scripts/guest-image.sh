#!/usr/bin/env bash
# Builds a guest root file system for sandboxed runs from Debian packages:
# minbase with git and CA certificates, our guest init at /sbin/retort-init, an
# unprivileged user "agent" whose home is the workspace and, with --agent, that
# agent's CLI installed by npm (both from the npm registry) with Debian's nodejs,
# which must then answer --version in the image as "agent". It is written twice
# into DIR:
#   DIR/rootfs.ext4  an ext4 image for `retort-core run --rootfs`
#   DIR/oci/         an OCI image layout of one layer, for a registry and "oci-image"
#
#   scripts/guest-image.sh --out DIR [--agent claude-code|codex|pi] [--agent-version V]
#                          [--suite SUITE] [--mirror URL] [--init PATH]
#
# The agent's version ("latest" by default) is resolved on the npm registry
# first (npm on the host does that), and the suite is the first of bookworm and
# trixie whose nodejs satisfies the package's "engines" (bookworm without an
# agent); a --suite whose nodejs does not is refused. Runs as root (the files of
# the image get their owners). Running it again with the same inputs, the
# resolved version among them, reuses what DIR holds; a build that fails or is
# interrupted leaves DIR as it was.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
me=guest-image.sh

die() { echo "$me: $*" >&2; exit 1; }
usage() { echo "usage:" >&2; sed -n '/^#   scripts\/guest-image.sh/,/--init PATH]$/s/^#  *//p' "$0" >&2; exit 2; }

out= agent= agent_version=latest suite= mirror=http://deb.debian.org/debian init=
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
  "") npm_package= cli= ;;
  claude-code) npm_package=@anthropic-ai/claude-code cli=claude ;;
  codex) npm_package=@openai/codex cli=codex ;;
  pi) npm_package=@mariozechner/pi-coding-agent cli=pi ;;
  *) die "unknown agent \"$agent\" (claude-code, codex or pi)" ;;
esac
# A version is a word npm understands ("latest", 2.1.3, ^2): nothing a shell or
# npm would take for an option.
[[ $agent_version =~ ^[A-Za-z0-9^~.*+=-][A-Za-z0-9^~.*+=_-]*$ && $agent_version != -* ]] ||
  die "invalid --agent-version \"$agent_version\""

[[ -z $suite || $suite =~ ^[a-z][a-z0-9.-]*$ ]] || die "invalid --suite \"$suite\""

[ "$(id -u)" -eq 0 ] || die "run as root: the files of the image must get their owners"
for tool in mmdebstrap mkfs.ext4 tar gzip sha256sum du unshare; do
  command -v "$tool" >/dev/null || die "needs $tool (apt-get install mmdebstrap e2fsprogs)"
done

# npm's own semver module judges versions and ranges as npm does.
# `semver resolve [NODE]` reads the output of `npm view --json PACKAGE@RANGE
# version engines` and prints the highest version (of those whose "engines"
# accept node NODE) and the node it needs; `semver satisfies VERSION RANGE`.
semver() {
  node -e '
const [npmDir, mode, ...args] = process.argv.slice(1);
const semver = require(require.resolve("semver", { paths: [npmDir] }));
const needs = (v) => (v.engines && typeof v.engines.node === "string" && v.engines.node.trim()) || "*";
const runs = (node, range) => semver.satisfies(semver.coerce(node) || "0.0.0", range);
if (mode === "resolve") {
  // One object for one matching version, an array of them for several.
  const text = require("fs").readFileSync(0, "utf8").trim();
  const found = [].concat(text ? JSON.parse(text) : [])
    .filter((v) => v && typeof v.version === "string" && semver.valid(v.version))
    .filter((v) => args[0] === undefined || runs(args[0], needs(v)))
    .sort((a, b) => semver.rcompare(a.version, b.version));
  if (!found.length) process.exit(3);
  console.log(`${found[0].version}\t${needs(found[0])}`);
} else {
  process.exit(runs(args[0], args[1]) ? 0 : 1);
}' "$npm_dir" "$@"
}

# The upstream version of the nodejs that mmdebstrap would install from SUITE:
# only its "main" at the mirror, checked with the host's keys.
suite_node() {
  local lists version
  lists=$(mktemp -d)
  mkdir -p "$lists/lists/partial" "$lists/archives/partial" "$lists/none"
  echo "deb $mirror $1 main" >"$lists/sources.list"
  local opts=(-o "Dir::Etc::SourceList=$lists/sources.list" -o "Dir::Etc::SourceParts=$lists/none"
    -o Dir::Etc::Preferences=/dev/null -o "Dir::Etc::PreferencesParts=$lists/none" -o "Dir::State::Lists=$lists/lists"
    -o Dir::State::status=/dev/null -o "Dir::Cache=$lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
    -o Acquire::Languages=none -o APT::Sandbox::User=root -o Debug::NoLocking=1)
  version=$(apt-get "${opts[@]}" -qq update >/dev/null 2>&1 &&
    apt-cache "${opts[@]}" show --no-all-versions nodejs 2>/dev/null | sed -n 's/^Version: //p' | head -n1)
  rm -rf "$lists"
  [ -n "$version" ] || return 1
  version=${version#*:}
  echo "${version%%[+~-]*}"
}

if [ -n "$npm_package" ]; then
  command -v npm >/dev/null && command -v node >/dev/null ||
    die "needs npm and node on this host to read $npm_package from the npm registry"
  npm_dir=$(dirname "$(dirname "$(readlink -f "$(command -v npm)")")")
  # "latest", a tag or a range becomes the one version the image will hold.
  view=$(npm view --json "$npm_package@$agent_version" version engines 2>&1) ||
    die "reading $npm_package@$agent_version from the npm registry failed: $(printf '%s' "$view" | head -n3)"
  resolved=$(printf '%s' "$view" | semver resolve) || die "no version of $npm_package matches \"$agent_version\""
  IFS=$'\t' read -r version engine <<<"$resolved"
  # Versions go into the build's shell hooks: plain ones or none.
  plain_version='^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$'
  [[ $version =~ $plain_version ]] ||
    die "the npm registry gave $npm_package an invalid version \"$version\""
  echo "$me: $npm_package@$agent_version is $version, which needs node $engine" >&2
  agent_version=$version

  # The image's node is Debian's: the first suite whose nodejs the package accepts.
  chosen= seen=()
  for candidate in ${suite:+"$suite"} bookworm trixie; do
    [ "$candidate" != "$suite" ] || [ ${#seen[@]} -eq 0 ] || continue
    node_version=$(suite_node "$candidate") || die "cannot read which nodejs Debian $candidate has at $mirror"
    seen+=("$candidate: $node_version")
    if semver satisfies "$node_version" "$engine"; then
      chosen=$candidate
      break
    fi
  done
  [ -n "$chosen" ] || die "$npm_package $version needs node $engine, which no Debian suite tried has (${seen[*]})"
  [ -z "$suite" ] || [ "$chosen" = "$suite" ] ||
    die "$npm_package $version needs node $engine; Debian $suite has ${seen[0]#*: }: use --suite $chosen"
  suite=$chosen

  # npm comes from the npm registry as well, the newest 10 that runs on that
  # node (Debian's npm package brings some 400 packages of its own, which made
  # most of a build's time): 10 runs the packages' install scripts as Debian's
  # npm did, where 11 leaves out those not named one by one.
  view=$(npm view --json "npm@^10" version engines 2>&1) ||
    die "reading npm from the npm registry failed: $(printf '%s' "$view" | head -n3)"
  npm_version=$(printf '%s' "$view" | semver resolve "$node_version" | cut -f1) && [ -n "$npm_version" ] ||
    die "no npm on the npm registry runs on node $node_version"
  [[ $npm_version =~ $plain_version ]] ||
    die "the npm registry gave npm an invalid version \"$npm_version\""
  echo "$me: Debian $suite has node $node_version; npm $npm_version" >&2
fi
suite=${suite:-bookworm}

# The guest init, freshly built from this tree unless --init names one.
if [ -z "$init" ]; then
  build=${RETORT_BUILD_DIR:-$root/build}
  RETORT_BUILD_DIR=$build RETORT_BUILD_TARGET=retort-init "$root/scripts/build.sh" >/dev/null ||
    die "building retort-init failed"
  init=$build/guest/retort-init
fi
[ -x "$init" ] || die "no retort-init at $init"

packages=git,ca-certificates
[ -n "$npm_package" ] && packages=$packages,nodejs

# Everything that decides the image; the same inputs find the same image.
inputs=$(printf '%s\n' "suite=$suite" "mirror=$mirror" "packages=$packages" "agent=${npm_package:+$npm_package@$agent_version}" \
  "npm=${npm_package:+$npm_version}" \
  "init=$(sha256sum <"$init" | cut -d' ' -f1)" "script=$(sha256sum <"$0" | cut -d' ' -f1)")
out=${out%/}
[ -n "$out" ] || die "--out needs a directory other than /"
if [ -f "$out/inputs" ] && [ "$(cat "$out/inputs")" = "$inputs" ] && [ -f "$out/rootfs.ext4" ] &&
   [ -f "$out/oci/index.json" ] && [ -f "$out/manifest-digest" ] && { [ -z "$cli" ] || [ -f "$out/agent-version" ]; }; then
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
    # npm's own package holds all it needs; `npm pack` checks it against the
    # registry's digest.
    mkdir "$work/npm"
    npm_tarball=$(cd "$work/npm" && npm pack --silent "npm@$npm_version") && [ -f "$work/npm/$npm_tarball" ] ||
      die "downloading npm $npm_version from the npm registry failed"
    printf -v npm_tarball '%q' "$work/npm/$npm_tarball"
    hooks+=(--customize-hook="mkdir -p \"\$1/usr/local/lib/node_modules/npm\" \"\$1/usr/local/bin\" &&
      tar -xzf $npm_tarball --no-same-owner --strip-components=1 -C \"\$1/usr/local/lib/node_modules/npm\" &&
      ln -s ../lib/node_modules/npm/bin/npm-cli.js \"\$1/usr/local/bin/npm\" &&
      ln -s ../lib/node_modules/npm/bin/npx-cli.js \"\$1/usr/local/bin/npx\" &&
      cp /etc/resolv.conf \"\$1/etc/resolv.conf\" && cp $host_ca \"\$1/tmp/host-ca.crt\" &&
      chroot \"\$1\" /usr/local/bin/npm install --global --prefix /usr/local --no-fund --no-audit --no-update-notifier \
        --cafile /tmp/host-ca.crt \"$npm_package@$agent_version\" &&
      rm -rf \"\$1/root/.npm\" \"\$1/tmp/host-ca.crt\"")
  fi
  echo "$me: building the root file system ($suite, $packages${npm_package:+, npm $npm_version, $npm_package@$agent_version})" >&2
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
  # mmdebstrap copies the build machine's name in; the image goes to registries.
  # The init binds the guest's own hosts file over this one, which must be a file.
  echo localhost >"$tree/etc/hostname"
  rm -f "$tree/etc/hosts"
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$tree/etc/hosts"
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

  if [ -n "$cli" ]; then
    # The agent's CLI has to start where the guest will start it: as "agent",
    # on the read-only root file system with a fresh /tmp, /run and workspace,
    # the guest's PATH, and no network (--version needs none).
    echo "$me: running $cli --version in the image as \"agent\"" >&2
    status=0
    answer=$(timeout -k 5 120 unshare --mount --pid --fork --kill-child --net sh -c '
        tree=$1; shift
        mount --bind "$tree" "$tree" && mount -o remount,bind,ro "$tree" &&
        mount -t proc -o nosuid,nodev,noexec proc "$tree/proc" &&
        mount -t tmpfs -o mode=0755 tmpfs "$tree/dev" &&
        for dev in null zero full random urandom tty; do
          : >"$tree/dev/$dev" && mount --bind "/dev/$dev" "$tree/dev/$dev" || exit 1
        done &&
        mount -t tmpfs -o mode=1777 tmpfs "$tree/tmp" && mount -t tmpfs -o mode=0755 tmpfs "$tree/run" &&
        mount -t tmpfs -o mode=0755,uid=1000,gid=1000 tmpfs "$tree/workspace" &&
        exec chroot --userspec=1000:1000 "$tree" /usr/bin/env -i HOME=/workspace LANG=C.UTF-8 \
          PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"' \
        sh "$tree" "$cli" --version </dev/null 2>&1) || status=$?
    [ "$status" -eq 0 ] ||
      die "$cli --version does not run in the image as \"agent\" (exit $status; Debian $suite, $npm_package@$agent_version):
$answer"
    printf '%s\n' "$answer" >"$work/agent-version"
  fi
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
[ -z "$cli" ] || echo "${reused:+(reused) }$npm_package@$agent_version on Debian $suite; $cli --version: $(cat "$out/agent-version")"
cat <<EOF
${reused:+(reused) }root file system: $out/rootfs.ext4
  retort-core run --rootfs $out/rootfs.ext4 --spec '...'
OCI image layout: $out/oci (manifest $digest)
  skopeo copy oci:$out/oci:latest docker://REGISTRY/REPOSITORY:TAG
  then name it in the run's --spec: "oci-image": "REGISTRY/REPOSITORY@$digest"
EOF
