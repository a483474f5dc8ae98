// The Aider adapter: reads Aider's plain-text output.
//
// Four line forms carry meaning: "Main model:" (or "Model: ... edit format")
// names the model, a prompt echo (">") starts a turn, "Tokens:" holds a
// message's token counts and, mostly on the same line, "Cost:" its cost.
// Token counts without a cost wait for a cost line; any other line reports
// them without a cost, and `aider_finish` reports what is left at the end.
// Every line that is not consumed becomes an "output" event. The state belongs
// to one run's supervising loop and is fed one line at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_event.hpp"

namespace retort {

struct AiderUsage {
  uint64_t sent = 0;
  uint64_t received = 0;
};

struct AiderAdapter {
  std::optional<AiderUsage> pending_usage;  // accepted "Tokens:" counts not yet reported
  std::optional<std::string> model;         // named by the latest model line
  uint32_t turn = 0;                        // the last turn started; wraps
  bool turn_open = false;
};

// One output line; its line end may still be attached. Never fails.
std::vector<AgentEvent> aider_parse_line(AiderAdapter& state, std::string_view line);

// The end of the stream: a pending usage, then the open turn's end.
std::vector<AgentEvent> aider_finish(AiderAdapter& state);

// A pending usage (after closing the open turn), reported without a cost.
std::vector<AgentEvent> aider_flush_usage(AiderAdapter& state);

// "2.4k", "1,234", "2M", "1e3" and the like, rounded half away from zero and
// clamped to 0..2^64-1; nullopt for text that is no number.
std::optional<uint64_t> parse_token_count(std::string_view text);

// The value of "--model <name>" or "--model=<name>" in an agent command.
std::optional<std::string> aider_model_arg(const std::vector<std::string>& args);

AgentEvent aider_output_event(std::string_view raw_line);
AgentEvent aider_turn_end(const AiderAdapter& state);
AgentEvent aider_usage_event(const AiderAdapter& state, AiderUsage usage, std::optional<double> cost);

}  // namespace retort
