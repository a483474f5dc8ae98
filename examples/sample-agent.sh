#!/bin/sh
# A stand-in coding agent for trying retort-core without an AI model: it does a
# small real task in its working directory and reports it the way Claude Code
# does with `--output-format stream-json`, one JSON object per line.
#
#   retort-core run --spec '{"adapter":"claude-code","cmd":["/usr/local/share/retort/sample-agent.sh","greet the world"]}'
#
# (where `cmake --install` puts it; from a clone, give its absolute path: a run
# without a session starts its agent in an empty workspace directory, where a
# relative path finds nothing).
#
# If DEMO_TOKEN is set, the agent mentions it, to show the transcript redacting
# secrets named in the run specification.
set -eu
task=${1:-"write a greeting"}
session="sample-$$"
model="claude-sample-1"

# JSON string contents: backslashes, quotes, tabs and newlines escaped.
json_text() {
  printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/\t/\\t/g' | awk 'NR > 1 { printf "\\n" } { printf "%s", $0 }'
}

say() { printf '%s\n' "$1"; }

echo "sample-agent: working on \"$task\" in $(pwd)" >&2

say '{"type":"system","subtype":"init","session_id":"'"$session"'","model":"'"$model"'","cwd":"'"$(json_text "$(pwd)")"'","tools":["Bash","Write"]}'
say '{"type":"user","message":{"role":"user","content":"'"$(json_text "$task")"'"}}'

# Turn 1: write a file.
say '{"type":"assistant","message":{"model":"'"$model"'","role":"assistant","stop_reason":"tool_use","content":[{"type":"text","text":"I will write the greeting to hello.txt."},{"type":"tool_use","id":"toolu_01","name":"Write","input":{"file_path":"hello.txt","content":"Hello, world!\n"}}],"usage":{"input_tokens":420,"output_tokens":38}}}'
printf 'Hello, world!\n' > hello.txt
say '{"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01","content":"File created successfully at: hello.txt"}]}}'

# Turn 2: look at the result with a real command.
say '{"type":"assistant","message":{"model":"'"$model"'","role":"assistant","stop_reason":"tool_use","content":[{"type":"tool_use","id":"toolu_02","name":"Bash","input":{"command":"ls -l && cat hello.txt"}}],"usage":{"input_tokens":512,"output_tokens":21}}}'
output=$(ls -l && cat hello.txt)
say '{"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_02","content":"'"$(json_text "$output")"'"}]}}'

# Turn 3: report.
note="Done: hello.txt holds the greeting."
if [ -n "${DEMO_TOKEN:-}" ]; then note="$note I used the token $DEMO_TOKEN, which the transcript must never show."; fi
say '{"type":"assistant","message":{"model":"'"$model"'","role":"assistant","stop_reason":"end_turn","content":[{"type":"text","text":"'"$(json_text "$note")"'"}],"usage":{"input_tokens":603,"output_tokens":30}}}'

# Claude Code keeps its own session log under .claude; retort-core copies it into the run's agent-history.
mkdir -p .claude/projects/sample
printf '{"session_id":"%s","task":"%s"}\n' "$session" "$(json_text "$task")" > .claude/projects/sample/"$session".jsonl

say '{"type":"result","subtype":"success","is_error":false,"duration_ms":1200,"num_turns":3,"result":"'"$(json_text "$note")"'","session_id":"'"$session"'","total_cost_usd":0.0042,"usage":{"input_tokens":1535,"output_tokens":89}}'
