// The Claude Code adapter: reads the agent's stream-JSON output.
//
// Each "assistant" line is bracketed by "turn_start" and "turn_end" around its
// text and tool calls; one API message is one turn, so the further lines of a
// message (same message id) bracket their blocks with the same turn id again.
// "user" lines carry tool results; a "result" line carries the error text and
// the token usage and cost of the run. An assistant line that Claude Code made
// up to report a model API error is no turn: its text goes to "stderr". The
// state belongs to one run's supervising loop and is fed one line at a time;
// nothing is held back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_out.hpp"
#include "core/agent_event.hpp"

namespace retort {

struct ClaudeCodeAdapter {
  std::optional<std::string> model;       // of the latest "assistant" message that named one
  std::optional<std::string> message_id;  // of the latest "assistant" line, when it had one
  uint32_t turn = 0;                      // "assistant" messages seen; wraps
};

// One standard-output line, its line end included. Never fails: a line that is
// not JSON becomes an "output" event on "stdout", other unusable lines nothing.
std::vector<AgentEvent> claude_parse_line(ClaudeCodeAdapter& state, std::string_view line);

// The "text" of each element that is an object with a string "text", in order.
std::vector<std::string> collect_text_blocks(const Json::array_t& elements);

}  // namespace retort
