# Sourced by the guest image benchmarks, which set "me" first: where they are,
# how they fail and show their usage, and the sizes of an image.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)

die() { echo "$me: $*" >&2; exit 1; }
usage() { sed -n '/^# Usage:/,/^#$/s/^# \{0,1\}//p' "$0" >&2; exit 2; }

# The sizes of the image that scripts/guest-image.sh wrote into DIR, as one line:
#   image_sizes DIR  ->  "rootfs.ext4: N MiB file, N MiB on disk, N MiB used by its file system; OCI layer (gzip): N MiB"
image_sizes() {
  local dir=$1 fs_used layer_size
  fs_used=$(dumpe2fs -h "$dir/rootfs.ext4" 2>/dev/null | python3 -c '
import sys
h = dict(l.split(":", 1) for l in sys.stdin if ":" in l)
print((int(h["Block count"]) - int(h["Free blocks"])) * int(h["Block size"]))')
  layer_size=$(python3 - "$dir/oci" <<'EOF'
import json, sys
layout = sys.argv[1]
index = json.load(open(f"{layout}/index.json"))
digest = index["manifests"][0]["digest"].split(":", 1)[1]
manifest = json.load(open(f"{layout}/blobs/sha256/{digest}"))
print(sum(layer["size"] for layer in manifest["layers"]))
EOF
)
  python3 - "$(stat -c %s "$dir/rootfs.ext4")" "$(($(stat -c %b "$dir/rootfs.ext4") * 512))" "$fs_used" "$layer_size" <<'EOF'
import sys
file, disk, used, layer = (f"{int(n) / 1048576:.0f} MiB" for n in sys.argv[1:5])
print(f"rootfs.ext4: {file} file, {disk} on disk, {used} used by its file system; OCI layer (gzip): {layer}")
EOF
}
