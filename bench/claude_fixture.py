#!/usr/bin/env python3
"""Writes the 200,000-line Claude Code stream-json fixture of the run benchmarks to PATH:
50,000 turns of an assistant tool call, its result, a status line and a plain
progress line that is not JSON.

Usage: claude_fixture.py PATH
"""
import json, sys
lines = []
for turn in range(1, 50001):
    lines.append(json.dumps({"type": "assistant", "message": {"model": "claude-sonnet-4-5", "role": "assistant",
        "stop_reason": "tool_use", "content": [{"type": "text", "text": f"Step {turn}: looking at the next file."},
        {"type": "tool_use", "id": f"toolu_{turn:06d}", "name": "Bash", "input": {"command": f"sed -n {turn},+20p src/main.rs"}}],
        "usage": {"input_tokens": 1200 + turn % 97, "output_tokens": 80 + turn % 13}}}))
    lines.append(json.dumps({"type": "user", "message": {"role": "user", "content": [{"type": "tool_result",
        "tool_use_id": f"toolu_{turn:06d}", "content": "fn main() {\n    println!(\"hello\");\n}\n"}]}}))
    lines.append(json.dumps({"type": "system", "subtype": "status", "session_id": "bench"}))
    lines.append("plain progress line from the agent, not JSON: " + str(turn))
with open(sys.argv[1], "w") as f:
    f.write("\n".join(lines) + "\n")
