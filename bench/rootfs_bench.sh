#!/usr/bin/env bash
# Root filesystem build from a local registry, next to the skopeo + mkfs.ext4 baseline.
#
# Builds an image of ROOTFS_BENCH_MIB MiB (default 200) in ROOTFS_BENCH_LAYERS
# layers (default 10) of incompressible files, pushes it with skopeo into a
# docker-registry on 127.0.0.1, then measures in the same run:
#   - baseline: `skopeo copy` to a local directory, the layers unpacked with tar,
#     `mkfs.ext4 -d` of the tree (same image size as retort-core would choose);
#   - retort-core: `resolve_rootfs` from an empty cache (pull, verify, apply, du,
#     mkfs.ext4), its own peak memory, and the time of a cache hit.
# Everything it starts is stopped and its scratch directory removed on exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${RETORT_BENCH_BUILD_DIR:-$root/build-bench}
size_mib=${ROOTFS_BENCH_MIB:-200}
layers=${ROOTFS_BENCH_LAYERS:-10}
runs=${ROOTFS_BENCH_RUNS:-3}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRETORT_BUILD_BENCH=ON -DRETORT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target rootfs_bench >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/retort-rootfs-bench-XXXXXX")
registry_pid=
cleanup() {
  [ -n "$registry_pid" ] && kill "$registry_pid" 2>/dev/null && wait "$registry_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "building a ${size_mib} MiB image in ${layers} layers" >&2
python3 - "$work/layout" "$size_mib" "$layers" <<'EOF'
import gzip, hashlib, io, json, os, sys, tarfile
out, size_mib, layers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(f"{out}/blobs/sha256")
def blob(data, media_type):
    digest = hashlib.sha256(data).hexdigest()
    with open(f"{out}/blobs/sha256/{digest}", "wb") as f:
        f.write(data)
    return {"mediaType": media_type, "digest": "sha256:" + digest, "size": len(data)}
per_layer = size_mib * 1024 * 1024 // layers
descriptors, diff_ids = [], []
for i in range(layers):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w") as tar:
        for j in range(8):
            data = os.urandom(per_layer // 8)
            info = tarfile.TarInfo(f"layer{i}/file{j}.bin")
            info.size, info.mode, info.mtime = len(data), 0o644, 1600000000
            tar.addfile(info, io.BytesIO(data))
    diff_ids.append("sha256:" + hashlib.sha256(raw.getvalue()).hexdigest())
    descriptors.append(blob(gzip.compress(raw.getvalue(), compresslevel=1, mtime=0),
                            "application/vnd.oci.image.layer.v1.tar+gzip"))
config = blob(json.dumps({"architecture": "amd64", "os": "linux", "config": {},
                          "rootfs": {"type": "layers", "diff_ids": diff_ids}}).encode(),
              "application/vnd.oci.image.config.v1+json")
manifest = blob(json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
                            "config": config, "layers": descriptors}).encode(),
                "application/vnd.oci.image.manifest.v1+json")
manifest["annotations"] = {"org.opencontainers.image.ref.name": "bench"}
json.dump({"schemaVersion": 2, "manifests": [manifest]}, open(f"{out}/index.json", "w"))
open(f"{out}/oci-layout", "w").write('{"imageLayoutVersion":"1.0.0"}')
EOF

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/registry.yml" <<EOF
version: 0.1
log:
  level: error
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: $work/storage
http:
  addr: 127.0.0.1:$port
EOF
docker-registry serve "$work/registry.yml" >/dev/null 2>&1 &
registry_pid=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done

export TMPDIR="$work"
skopeo --insecure-policy copy --quiet --dest-tls-verify=false --preserve-digests --digestfile "$work/digest" \
  "oci:$work/layout:bench" "docker://127.0.0.1:$port/bench/rootfs:v1"
digest=$(cat "$work/digest")
ref="127.0.0.1:$port/bench/rootfs@$digest"

now() { date +%s.%N; }
elapsed_ms() { python3 -c "print(round(($2 - $1) * 1000))"; }

echo "baseline: skopeo copy + tar + mkfs.ext4 -d (${runs} runs)" >&2
for run in $(seq "$runs"); do
  rm -rf "$work/copy" "$work/tree" "$work/base.ext4"
  t0=$(now)
  skopeo --insecure-policy copy --quiet --src-tls-verify=false "docker://$ref" "dir:$work/copy"
  t1=$(now)
  mkdir "$work/tree"
  for layer in $(python3 -c 'import json,sys; [print(l["digest"].split(":")[1]) for l in json.load(open(sys.argv[1]))["layers"]]' "$work/copy/manifest.json"); do
    tar -xzf "$work/copy/$layer" -C "$work/tree"
  done
  t2=$(now)
  content=$(du -sm "$work/tree" | cut -f1)
  mib=$(( (content * 3 / 2 > 512 ? content * 3 / 2 : 512) + 256 ))
  mkfs.ext4 -q -F -d "$work/tree" -b 4096 "$work/base.ext4" "${mib}M"
  t3=$(now)
  echo "baseline run $run: total $(elapsed_ms "$t0" "$t3") ms (skopeo copy $(elapsed_ms "$t0" "$t1") ms, unpack $(elapsed_ms "$t1" "$t2") ms, du + mkfs.ext4 $(elapsed_ms "$t2" "$t3") ms)"
done
rm -rf "$work/copy" "$work/tree" "$work/base.ext4"

echo "retort-core: resolve_rootfs from an empty cache, then cache hits" >&2
export RETORT_BENCH_IMAGE="$ref"
if [ -x /usr/bin/time ]; then
  /usr/bin/time -v -o "$work/time.txt" "$build/bench/rootfs_bench" --benchmark_filter=BM_PullAndBuild 2>/dev/null
  echo "peak resident memory of the process tree (mkfs.ext4 included): $(awk -F': ' '/Maximum resident/ {print int($2 / 1024)}' "$work/time.txt") MiB"
else
  "$build/bench/rootfs_bench" --benchmark_filter=BM_PullAndBuild 2>/dev/null
fi
"$build/bench/rootfs_bench" --benchmark_filter=BM_CacheHit 2>/dev/null
