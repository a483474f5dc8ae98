// The pi adapter: reads the pi coding agent's JSON event stream ("--mode json").
//
// Turns, the assistant's text, per-turn usage and cost, the run's totals at
// "agent_end", tool executions, and the housekeeping lines (queue, compaction,
// retries) kept as "output". The state belongs to one run's supervising loop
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
  std::optional<std::string> model;  // of the latest "turn_end" with usage that named one
  // Sums over every "turn_end" usage; the token sums wrap.
  uint64_t total_input = 0;
  uint64_t total_output = 0;
  uint64_t total_cache_read = 0;
  uint64_t total_cache_write = 0;
  double total_cost = 0.0;
  uint32_t turn = 0;  // "turn_start" lines seen; wraps
  // The turn's assistant text has been written from its "message_end", so the
  // copy in "turn_end" is not written again.
  bool text_written = false;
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
