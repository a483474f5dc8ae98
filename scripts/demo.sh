#!/usr/bin/env bash
# Installs what is missing, builds, installs, and runs one supervised agent on
# the host: examples/sample-agent.sh, which reports its work as Claude Code
# does, so the transcript shows typed events (turns, tool calls, tool results,
# usage) and a secret replaced by its name.
#
# What it changes on the machine: the Debian packages that building needs
# (scripts/install-deps.sh build; it names them before installing), and, as
# root, `cmake --install` into /usr/local (bin/retort-core,
# libexec/retort/retort-init, share/retort/sample-agent.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${RETORT_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh" build

# The build's output goes to a log, so that what follows is the run alone.
mkdir -p "$build"
log=$build/demo-build.log
echo "== building retort-core (output in $log)" >&2
for target in retort-core retort-init; do
  if ! RETORT_BUILD_TARGET=$target "$root/scripts/build.sh" >>"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "demo: the build failed; its output is in $log" >&2
    exit 1
  fi
done
program=$build/retort-core
if [ "$(id -u)" -eq 0 ]; then
  cmake --install "$build" >>"$log"
  echo "== installed: $(command -v retort-core) ($(retort-core --version))" >&2
  program=retort-core
fi

# The run's data (run directory, transcript, meta.json) goes to a fresh directory.
demo=$(mktemp -d "${TMPDIR:-/tmp}/retort-demo-XXXXXX")
agent="$demo/sample-agent.sh"
install -m 0755 "$root/examples/sample-agent.sh" "$agent"
spec=$(printf '{"adapter":"claude-code","cmd":["%s","write a greeting"],"env":{"DEMO_TOKEN":"demo-secret-123"},"secrets":{"DEMO_TOKEN":"demo-secret-123"},"wall-clock-seconds":60}' "$agent")

run=("$program" run --spec "$spec")
if [ "$(id -u)" -eq 0 ]; then
  # As root the run would act for the user sudo was run from, in that user's
  # home: run it as the unprivileged "nobody" instead, its records in $demo.
  chmod 0777 "$demo"
  run=(env -u SUDO_USER -u SUDO_UID -u SUDO_GID setpriv --reuid=nobody --regid=nogroup --clear-groups
       "$(command -v "$program")" run --spec "$spec")
fi

echo >&2
echo "== retort-core run: the transcript, one event a line (standard output)" >&2
HOME="$demo" XDG_DATA_HOME="$demo/data" XDG_CACHE_HOME="$demo/cache" "${run[@]}" </dev/null 2>"$demo/stderr"
echo >&2
run_id=$(head -n 1 "$demo/stderr")
run_dir="$demo/data/retort/sessions/__cli__/runs/$run_id"
echo "== run id (standard error): $run_id" >&2
echo "== run directory: $run_dir" >&2
ls -A "$run_dir" "$run_dir/workspace" "$run_dir/agent-history" >&2
echo "== meta.json" >&2
cat "$run_dir/meta.json" >&2
echo >&2
