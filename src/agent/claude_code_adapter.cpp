/*
 * Turns each stream-JSON line of Claude Code's standard output into agent events, chosen by the
 * line's "type". "assistant" lines become a turn, with its text and tool calls between a start and
 * an end. "user" lines give tool results, and a "result" line gives error text and a usage event.
 * The adapter state carries the turn counter, the latest message id and the latest model from call
 * to call, so lines must be fed in the order they were written. Made-up API error messages touch
 * none of that state.
 */
#include "agent/claude_code_adapter.hpp"

#include <fmt/format.h>

#include "agent/agent_line.hpp"

namespace retort {
namespace {

// Claude Code reports a refused or failed model API request as an assistant
// message of its own making: model "<synthetic>", the error as its text. No
// model answered, so it is no turn and names no model.
bool is_api_error(const Json& line, const Json* message) {
  const std::string* model = message ? text_member(*message, "model") : nullptr;
  // The flag alone is enough, so an error message that names no model is still caught.
  return flag_member(line, "is_api_error_message") || (model && *model == "<synthetic>");
}

std::vector<AgentEvent> api_error_events(const Json* message) {
  std::vector<AgentEvent> events;
  for (std::string_view text : text_block_texts(message ? find_member(*message, "content") : nullptr)) {
    // Empty blocks are skipped, so an error with only empty text gives no events at all.
    if (!text.empty()) events.push_back(output_event("stderr", text));
  }
  return events;
}

// The parsed line is owned here and dropped afterwards, so tool inputs are
// moved out of it rather than copied.
std::vector<AgentEvent> assistant_events(ClaudeCodeAdapter& state, Json& line) {
  std::vector<AgentEvent> events;
  Json* message = find_member(line, "message");
  if (is_api_error(line, message)) return api_error_events(message);
  // Claude Code prints each content block of a message on a line of its own,
  // all with the message's id: those lines are one turn, not several.
  const std::string* id = message ? text_member(*message, "id") : nullptr;
  // Lines with ids "a", "a", "b" give turns 1, 1, 2. A line without an id never continues a turn
  // and clears the stored id, so the next line always starts a new turn.
  bool continuation = id && state.message_id == *id;
  if (!continuation) ++state.turn;
  state.message_id = id ? std::optional<std::string>(*id) : std::nullopt;
  // Emitted even for a continuation, so each line of a message repeats the start and end pair with
  // the same turn id.
  events.push_back(turn_start_event(state.turn));
  Json end = Json::object();
  end["turn_id"] = state.turn;
  if (message) {
    if (const std::string* model = text_member(*message, "model")) {
      // Kept so that a later "result" line can name the model in its usage event.
      state.model = *model;
      end["model"] = *model;
    }
    if (const std::string* stop_reason = text_member(*message, "stop_reason")) {
      end["stop_reason"] = *stop_reason;
    }
    Json* content = find_member(*message, "content");
    if (content && content->is_array()) {
      for (Json& element : content->get_ref<Json::array_t&>()) {
        const std::string* type = text_member(element, "type");
        if (!type) continue;
        if (*type == "text") {
          const std::string* text = text_member(element, "text");
          if (text && !text->empty()) events.push_back(output_event("agent", *text));
        } else if (*type == "tool_use") {
          const std::string* id = text_member(element, "id");
          const std::string* name = text_member(element, "name");
          // A tool use without an id or a name is dropped with no event.
          if (!id || !name) continue;
          Json* input = find_member(element, "input");
          // A missing input becomes JSON null.
          events.push_back(tool_call_event(*id, *name, input ? std::move(*input) : Json(nullptr)));
        }
      }
    }
  }
  // Emitted last, so it follows every block's event.
  events.push_back({"turn_end", std::move(end)});
  return events;
}

std::vector<AgentEvent> user_events(const Json& line) {
  std::vector<AgentEvent> events;
  const Json* message = find_member(line, "message");
  const Json* content = message ? find_member(*message, "content") : nullptr;
  if (!content || !content->is_array()) return events;
  for (const Json& element : content->get_ref<const Json::array_t&>()) {
    const std::string* type = text_member(element, "type");
    const std::string* id = text_member(element, "tool_use_id");
    // Only "tool_result" elements that carry a string "tool_use_id" give an event.
    if (!type || *type != "tool_result" || !id) continue;
    std::string text;
    if (const Json* result = find_member(element, "content")) {
      if (result->is_string()) {
        text = result->get<std::string>();
      } else if (result->is_array()) {
        // Text blocks are joined with no separator, unlike the error texts, which are joined by
        // lines.
        for (const std::string& block : collect_text_blocks(result->get_ref<const Json::array_t&>())) {
          text += block;
        }
      }
    }
    Json payload = Json::object();
    payload["content"] = std::move(text);
    payload["is_error"] = flag_member(element, "is_error");
    payload["tool_call_id"] = *id;
    events.push_back({"tool_result", std::move(payload)});
  }
  return events;
}

// The cause of an error result: its "result" text, else its "errors" texts
// one per line (Claude Code's form when no answer was produced).
std::string error_text(const Json& line) {
  // A string "result" wins even when it is empty.
  if (const std::string* result = text_member(line, "result")) return *result;
  std::vector<std::string_view> texts;
  const Json* errors = find_member(line, "errors");
  if (errors && errors->is_array()) {
    for (const Json& error : errors->get_ref<const Json::array_t&>()) {
      if (error.is_string()) texts.push_back(error.get_ref<const std::string&>());
    }
  }
  std::string text = fmt::format("{}", fmt::join(texts, "\n"));
  return text.empty() ? "unknown error" : text;
}

std::vector<AgentEvent> result_events(const ClaudeCodeAdapter& state, const Json& line) {
  std::vector<AgentEvent> events;
  // The error text comes before the usage event.
  if (flag_member(line, "is_error")) events.push_back(output_event("stderr", error_text(line)));
  if (const Json* usage = find_member(line, "usage")) {
    Json payload = Json::object();
    // Missing input and output counts become 0, while the cache counts are left out when absent.
    payload["input_tokens"] = count_member(*usage, "input_tokens").value_or(0);
    payload["output_tokens"] = count_member(*usage, "output_tokens").value_or(0);
    if (auto n = count_member(*usage, "cache_read_input_tokens")) payload["cache_read_tokens"] = *n;
    if (auto n = count_member(*usage, "cache_creation_input_tokens")) payload["cache_write_tokens"] = *n;
    if (auto cost = cost_member(line, "total_cost_usd")) payload["cost_usd"] = cost_json(*cost);
    // The model comes from the latest assistant message, not from this line.
    if (state.model) payload["model"] = *state.model;
    events.push_back({"model_usage", std::move(payload)});
  }
  return events;
}

}  // namespace

std::vector<std::string> collect_text_blocks(const Json::array_t& elements) {
  std::vector<std::string> texts;
  for (const Json& element : elements) {
    if (const std::string* text = text_member(element, "text")) texts.push_back(*text);
  }
  return texts;
}

std::vector<AgentEvent> claude_parse_line(ClaudeCodeAdapter& state, std::string_view line) {
  std::vector<AgentEvent> not_json;
  std::optional<Json> value = read_json_line(line, not_json);
  if (!value) return not_json;
  const std::string* type = text_member(*value, "type");
  // A line without a string "type" gives nothing, as do unknown types below.
  if (!type) return {};
  if (*type == "assistant") return assistant_events(state, *value);
  if (*type == "user") return user_events(*value);
  if (*type == "result") return result_events(state, *value);
  return {};
}

}  // namespace retort
