# Sourced by the scripts that measure the built program from outside. Sets
# $bin (the program: the script's first argument, else build/retort-core),
# $work (a scratch directory, world-readable, removed on exit) and $as_user
# (the prefix that runs a command as "nobody" when the script runs as plain
# root, which has no user to act for).
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-${RETORT_BUILD_DIR:-$root/build}/retort-core}")
work=$(mktemp -d "${TMPDIR:-/tmp}/retort-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"

as_user=()
if [ "$(id -u)" -eq 0 ] && [ -z "${SUDO_USER:-}" ]; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
