#!/usr/bin/env bash
# Installs what is missing, builds, and runs one supervised agent on the host:
# examples/sample-agent.sh, which reports its work as Claude Code does, so the
# transcript shows typed events (turns, tool calls, tool results, usage) and a
# secret replaced by its name.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${RETORT_BUILD_DIR:-$root/build}

# The run's data (run directory, transcript, meta.json) goes to a fresh directory.
demo=$(mktemp -d "${TMPDIR:-/tmp}/retort-demo-XXXXXX")
agent="$demo/sample-agent.sh"
install -m 0755 "$root/examples/sample-agent.sh" "$agent"
spec=$(printf '{"adapter":"claude-code","cmd":["%s","write a greeting"],"env":{"DEMO_TOKEN":"demo-secret-123"},"secrets":{"DEMO_TOKEN":"demo-secret-123"},"wall-clock-seconds":60}' "$agent")

run=("$build/retort-core" run --spec "$spec")
if [ "$(id -u)" -eq 0 ] && [ -z "${SUDO_USER:-}" ]; then
  # As plain root there is no user to act for: run as the unprivileged "nobody".
  chmod 0777 "$demo"
  run=(setpriv --reuid=nobody --regid=nogroup --clear-groups "${run[@]}")
fi

echo "== retort-core run: the transcript, one event a line (standard output)" >&2
HOME="$demo" XDG_DATA_HOME="$demo/data" XDG_CACHE_HOME="$demo/cache" "${run[@]}" </dev/null 2>"$demo/stderr"
run_id=$(head -n 1 "$demo/stderr")
run_dir="$demo/data/retort/sessions/__cli__/runs/$run_id"
echo "== run id (standard error): $run_id" >&2
echo "== run directory: $run_dir" >&2
ls -A "$run_dir" "$run_dir/workspace" "$run_dir/agent-history" >&2
echo "== meta.json" >&2
cat "$run_dir/meta.json" >&2
echo >&2
