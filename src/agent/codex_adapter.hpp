// The Codex adapter: reads the agent's JSON event stream ("codex exec --json").
//
// Turn lines become turn events with the turn's token usage; items other than
// agent messages and reasoning become one "tool_call" (when first seen) and one
// "tool_result" holding what the item produced (when completed); agent
// messages become "output" on "agent". Codex's own warnings and errors (error
// items, failed turns) become "output" on "stderr", and a failed turn is closed.
// Every line it does not interpret is kept as "output" on "stdout". The state
// belongs to one run's supervising loop and is fed one line at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json_out.hpp"
#include "core/agent_event.hpp"

namespace retort {

struct CodexAdapter {
  std::optional<std::string> model;  // latest top-level "model" of any JSON object line
  // Items whose "tool_call" has been written; never pruned, so no item is
  // reported twice in a run.
  std::unordered_set<std::string> started_items;
  uint32_t turn = 0;  // "turn.started" lines seen; wraps
  bool turn_open = false;  // a "turn.started" not yet completed or failed
};

CodexAdapter new_codex_adapter();

// One standard-output line, its line end included. Never fails.
std::vector<AgentEvent> codex_parse_line(CodexAdapter& state, std::string_view line);

// The handling of an "item.started" and a "turn.completed" line (already parsed).
std::vector<AgentEvent> codex_item_started(CodexAdapter& state, const Json& line);
std::vector<AgentEvent> codex_turn_completed(CodexAdapter& state, const Json& line);

}  // namespace retort
