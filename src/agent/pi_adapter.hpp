// The pi adapter: reads the pi coding agent's JSON event stream ("--mode json").
//
// Turns, the assistant's text, model API errors, the usage and cost of each
// turn (so that a run's usage events add up to its usage, as with the other
// agents; "agent_end" reports a zero usage only when no turn reported any),
// tool executions with their text, and the housekeeping lines (queue,
// compaction, retries) kept as "output". The state belongs to one run's supervising loop
// and is fed one line at a time. Also names the model provider's API host a pi
// command line selects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_out.hpp"
#include "core/agent_event.hpp"

namespace retort {

struct PiAdapter {
  uint32_t turn = 0;  // "turn_start" lines seen; wraps
  // The turn's assistant text has been written from its "message_end", so the
  // copy in "turn_end" is not written again.
  bool text_written = false;
  // A "turn_end" has reported usage: the run's usage is the sum of such
  // events, and "agent_end" adds nothing.
  bool turn_usage_seen = false;
};

// One standard-output line, its line end included. Never fails.
std::vector<AgentEvent> pi_parse_line(PiAdapter& state, std::string_view line);

// The handling of a "tool_execution_start" line (already parsed): at most one
// "tool_call".
std::vector<AgentEvent> pi_tool_call_event(const Json& line);

// The API host of the provider that `args` (the whole agent command, program
// first) selects with "--model provider/name" or "--provider name"; empty when
// none is recognised.
std::vector<std::string> pi_egress_hosts(const std::vector<std::string>& args);

}  // namespace retort
