// The adapter layer: from an agent's output lines to transcript events, and the
// control operations that steer a running agent.
//
// One `Adapter` is chosen per run from the run specification's "adapter" text
// and lives as long as the run; it is owned by the run's supervising loop and
// used only from it, one line at a time, so nothing here locks. No function
// here fails: a line an adapter cannot use becomes an "output" event or
// nothing, and a line that is no control line gives no operation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/aider_adapter.hpp"
#include "agent/claude_code_adapter.hpp"
#include "agent/codex_adapter.hpp"
#include "agent/pi_adapter.hpp"
#include "agent/provider_hosts.hpp"
#include "core/agent_event.hpp"

namespace retort {

// Any adapter text other than the four names: each line is kept as "output".
struct Passthrough {};

using Adapter = std::variant<ClaudeCodeAdapter, AiderAdapter, CodexAdapter, PiAdapter, Passthrough>;

// "claude-code", "aider", "codex" or "pi", compared exactly; anything else
// passes lines through. The result is in its fresh state.
Adapter select_adapter(std::string_view name);

// One line of the agent's standard output, ending in "\n" as the output pump
// delivers it; the events to write, in order.
std::vector<AgentEvent> parse_agent_line(Adapter& adapter, std::string_view line);

// The events an adapter still holds once the agent's output has ended, to be
// written after its last line.
std::vector<AgentEvent> adapter_finish(Adapter& adapter);

enum class ControlOp { Stop, Kill, Pause, Resume, Timeout };

// A control line such as {"op":"stop"}: one JSON object, with White_Space
// around it allowed and other members ignored, whose "op" is "stop", "kill",
// "pause" or "resume". Never gives `Timeout`.
std::optional<ControlOp> parse_control_op(std::string_view line);

// The "reason" of "run_ended" once `op` has been obeyed: "stopped", "killed" or
// "timeout"; nullopt for an operation that does not end the run.
std::optional<std::string_view> run_end_reason(ControlOp op);

}  // namespace retort
