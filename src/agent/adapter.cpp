/*
 * Chooses the adapter variant for a run from its adapter text and sends each output line to that
 * adapter's parser, while lines of any other adapter text become stdout output events. At end of
 * output, only an aider adapter is asked for held events. Control lines are read as JSON objects
 * whose "op" text names the operation, and the operations that end a run map to a reason.
 */
#include "agent/adapter.hpp"

#include "agent/agent_line.hpp"

namespace retort {

Adapter select_adapter(std::string_view name) {
  if (name == "claude-code") return ClaudeCodeAdapter{};
  if (name == "aider") return AiderAdapter{};
  if (name == "codex") return new_codex_adapter();
  if (name == "pi") return PiAdapter{};
  return Passthrough{};
}

std::vector<AgentEvent> parse_agent_line(Adapter& adapter, std::string_view line) {
  struct Dispatch {
    std::string_view line;
    std::vector<AgentEvent> operator()(ClaudeCodeAdapter& a) const { return claude_parse_line(a, line); }
    std::vector<AgentEvent> operator()(AiderAdapter& a) const { return aider_parse_line(a, line); }
    std::vector<AgentEvent> operator()(CodexAdapter& a) const { return codex_parse_line(a, line); }
    std::vector<AgentEvent> operator()(PiAdapter& a) const { return pi_parse_line(a, line); }
    std::vector<AgentEvent> operator()(Passthrough&) const { return {output_event("stdout", line)}; }
  };
  // std::visit calls the overload for whichever adapter the variant holds; the line travels inside
  // Dispatch because visit passes only the adapter.
  return std::visit(Dispatch{line}, adapter);
}

std::vector<AgentEvent> adapter_finish(Adapter& adapter) {
  if (auto* aider = std::get_if<AiderAdapter>(&adapter)) return aider_finish(*aider);
  return {};
}

std::optional<std::string_view> run_end_reason(ControlOp op) {
  switch (op) {
    case ControlOp::Stop: return "stopped";
    case ControlOp::Kill: return "killed";
    case ControlOp::Timeout: return "timeout";
    // Pause and Resume leave the run going, so they fall to nullopt.
    case ControlOp::Pause:
    case ControlOp::Resume: break;
  }
  return std::nullopt;
}

std::optional<ControlOp> parse_control_op(std::string_view line) {
  // Trimming first lets a line still ending in "\n" parse.
  std::optional<Json> value = parse_json_text(trim_white_space(line));
  if (!value) return std::nullopt;
  const std::string* op = text_member(*value, "op");
  if (!op) return std::nullopt;
  if (*op == "stop") return ControlOp::Stop;
  if (*op == "kill") return ControlOp::Kill;
  if (*op == "pause") return ControlOp::Pause;
  if (*op == "resume") return ControlOp::Resume;
  // Any other op, even "timeout", gives no operation.
  return std::nullopt;
}

}  // namespace retort
