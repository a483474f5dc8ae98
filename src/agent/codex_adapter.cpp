#include "agent/codex_adapter.hpp"

#include <fmt/format.h>

#include <utility>

#include "agent/agent_line.hpp"

namespace retort {
namespace {

struct Item {
  const Json* item = nullptr;
  const std::string* id = nullptr;
  std::string_view kind;
};

// The line's "item" with a text "id", or nothing.
std::optional<Item> read_item(const Json& line) {
  const Json* item = find_member(line, "item");
  if (!item) return std::nullopt;
  const std::string* id = text_member(*item, "id");
  if (!id) return std::nullopt;
  const std::string* kind = text_member(*item, "type");
  return Item{item, id, kind ? std::string_view(*kind) : std::string_view()};
}

// Kinds that are no tool call: the model's words and thoughts, and the
// warnings and errors Codex itself reports as items.
bool is_message_kind(std::string_view kind) {
  return kind == "agent_message" || kind == "reasoning" || kind == "error";
}

// The "message" text of an error object, if any.
const std::string* message_of(const Json* error) { return error ? text_member(*error, "message") : nullptr; }

// What a warning or failure is recorded as: its message, or a stand-in.
std::string error_message(const Json* error) {
  const std::string* message = message_of(error);
  return message ? *message : "unknown error";
}

// A "tool_call" the first time an item id is seen, nothing after that.
void note_tool_call(CodexAdapter& state, const Item& item, std::vector<AgentEvent>& events) {
  if (!state.started_items.insert(*item.id).second) return;
  events.push_back(tool_call_event(*item.id, std::string(item.kind), *item.item));
}

// An MCP call's reply: the text blocks of its result joined by lines, or the
// failure's message when the result holds no text.
std::string mcp_result_text(const Json& item) {
  const Json* result = find_member(item, "result");
  std::vector<std::string_view> texts = text_block_texts(result ? find_member(*result, "content") : nullptr);
  if (!texts.empty()) return fmt::format("{}", fmt::join(texts, "\n"));
  const std::string* message = message_of(find_member(item, "error"));
  return message ? *message : std::string();
}

// What a completed item produced. Commands keep their output in
// "aggregated_output" and MCP calls in "result", so "output" and "text" alone
// would leave most results empty.
std::string item_result_text(const Item& item) {
  for (const char* key : {"output", "text", "aggregated_output"}) {
    if (const std::string* text = text_member(*item.item, key)) return *text;
  }
  if (item.kind == "mcp_tool_call") return mcp_result_text(*item.item);
  return {};
}

std::vector<AgentEvent> item_completed(CodexAdapter& state, const Json& line) {
  std::vector<AgentEvent> events;
  std::optional<Item> item = read_item(line);
  if (!item || item->kind == "reasoning") return events;
  if (item->kind == "error") {
    events.push_back(output_event("stderr", error_message(item->item)));
    return events;
  }
  if (item->kind == "agent_message") {
    const std::string* text = text_member(*item->item, "text");
    events.push_back(output_event("agent", text ? std::string_view(*text) : ""));
    return events;
  }
  note_tool_call(state, *item, events);
  Json payload = Json::object();
  payload["content"] = item_result_text(*item);
  payload["tool_call_id"] = *item->id;
  events.push_back({"tool_result", std::move(payload)});
  return events;
}

AgentEvent turn_end_event(const CodexAdapter& state) {
  Json end = Json::object();
  if (state.model) end["model"] = *state.model;
  end["turn_id"] = state.turn;
  return {"turn_end", std::move(end)};
}

// A turn that ended without an answer (the model API refused or failed): the
// cause, then the end of the turn that was open.
std::vector<AgentEvent> turn_failed(CodexAdapter& state, const Json& line) {
  std::vector<AgentEvent> events;
  events.push_back(output_event("stderr", error_message(find_member(line, "error"))));
  if (std::exchange(state.turn_open, false)) events.push_back(turn_end_event(state));
  return events;
}

}  // namespace

CodexAdapter new_codex_adapter() { return CodexAdapter{}; }

std::vector<AgentEvent> codex_item_started(CodexAdapter& state, const Json& line) {
  std::vector<AgentEvent> events;
  std::optional<Item> item = read_item(line);
  if (item && !is_message_kind(item->kind)) note_tool_call(state, *item, events);
  return events;
}

std::vector<AgentEvent> codex_turn_completed(CodexAdapter& state, const Json& line) {
  std::vector<AgentEvent> events;
  state.turn_open = false;
  events.push_back(turn_end_event(state));
  if (const Json* usage = find_member(line, "usage")) {
    Json payload = Json::object();
    payload["input_tokens"] = count_member(*usage, "input_tokens").value_or(0);
    // Codex's output count already includes "reasoning_output_tokens".
    payload["output_tokens"] = count_member(*usage, "output_tokens").value_or(0);
    if (auto n = count_member(*usage, "cached_input_tokens")) payload["cache_read_tokens"] = *n;
    if (state.model) payload["model"] = *state.model;
    events.push_back({"model_usage", std::move(payload)});
  }
  return events;
}

std::vector<AgentEvent> codex_parse_line(CodexAdapter& state, std::string_view line) {
  std::vector<AgentEvent> not_json;
  std::optional<Json> value = read_json_line(line, not_json);
  if (!value) return not_json;
  if (const std::string* model = text_member(*value, "model")) state.model = *model;
  const std::string* type = text_member(*value, "type");
  if (!type) return {output_event("stdout", line)};
  if (*type == "turn.started") {
    ++state.turn;
    state.turn_open = true;
    return {turn_start_event(state.turn)};
  }
  if (*type == "turn.failed") return turn_failed(state, *value);
  if (*type == "item.started") return codex_item_started(state, *value);
  if (*type == "item.completed") return item_completed(state, *value);
  if (*type == "turn.completed") return codex_turn_completed(state, *value);
  return {output_event("stdout", line)};
}

}  // namespace retort
