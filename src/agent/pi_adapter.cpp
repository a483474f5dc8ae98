#include "agent/pi_adapter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "agent/agent_line.hpp"
#include "agent/provider_hosts.hpp"
#include "base/text.hpp"

namespace retort {
namespace {

// What `message` says: the assistant's text blocks as "output" on "agent", and
// the error of a request the model API refused or failed on "stderr" (pi
// itself ends with status 0 then). False for a message that says neither.
bool message_text(const Json* message, std::vector<AgentEvent>& events) {
  const std::string* role = message ? text_member(*message, "role") : nullptr;
  const std::string* error = message ? text_member(*message, "errorMessage") : nullptr;
  bool assistant = role && *role == "assistant";
  if (assistant) {
    for (std::string_view text : text_block_texts(find_member(*message, "content"))) {
      if (!text.empty()) events.push_back(output_event("agent", text));
    }
  }
  if (error) events.push_back(output_event("stderr", *error));
  return assistant || error;
}

// pi sends the whole message in "message_end" and again in "turn_end": what
// it says is written from the first of them only.
std::vector<AgentEvent> message_end_events(PiAdapter& state, const Json& line) {
  std::vector<AgentEvent> events;
  if (message_text(find_member(line, "message"), events)) state.text_written = true;
  return events;
}

std::vector<AgentEvent> turn_end_events(PiAdapter& state, const Json& line) {
  std::vector<AgentEvent> events;
  const Json* message = find_member(line, "message");
  if (!std::exchange(state.text_written, false)) message_text(message, events);
  const std::string* model = message ? text_member(*message, "model") : nullptr;
  Json end = Json::object();
  if (model) end["model"] = *model;
  if (const std::string* stop_reason = message ? text_member(*message, "stopReason") : nullptr) {
    end["stop_reason"] = *stop_reason;
  }
  end["turn_id"] = state.turn;
  events.push_back({"turn_end", std::move(end)});

  const Json* usage = message ? find_member(*message, "usage") : nullptr;
  if (!usage) return events;
  uint64_t input = count_member(*usage, "input").value_or(0);
  uint64_t output = count_member(*usage, "output").value_or(0);
  uint64_t cache_read = count_member(*usage, "cacheRead").value_or(0);
  uint64_t cache_write = count_member(*usage, "cacheWrite").value_or(0);
  std::optional<double> cost;
  if (const Json* cost_object = find_member(*usage, "cost")) cost = cost_member(*cost_object, "total");
  state.turn_usage_seen = true;

  Json payload = Json::object();
  payload["cache_read_tokens"] = cache_read;
  payload["cache_write_tokens"] = cache_write;
  if (cost) payload["cost_usd"] = cost_json(*cost);
  payload["input_tokens"] = input;
  if (model) payload["model"] = *model;
  payload["output_tokens"] = output;
  events.push_back({"model_usage", std::move(payload)});
  return events;
}

// The run's usage is the sum of the turns' events, so the end of the run
// reports nothing again; only a run in which no turn reported any usage gets
// one event saying it used nothing.
std::vector<AgentEvent> agent_end_events(const PiAdapter& state) {
  if (state.turn_usage_seen) return {};
  Json payload = Json::object();
  payload["cache_read_tokens"] = 0;
  payload["cache_write_tokens"] = 0;
  payload["cost_usd"] = 0.0;
  payload["input_tokens"] = 0;
  payload["output_tokens"] = 0;
  return {{"model_usage", std::move(payload)}};
}

// A tool's result as text: a text itself; the texts of its content, one per
// line, when that is all text blocks (what pi's tools return); else its JSON.
std::string tool_result_text(const Json& result) {
  if (result.is_string()) return result.get<std::string>();
  const Json* content = find_member(result, "content");
  std::vector<std::string_view> texts = text_block_texts(content);
  if (content && content->is_array() && texts.size() == content->size()) return fmt::format("{}", fmt::join(texts, "\n"));
  return dump_compact(result);
}

std::vector<AgentEvent> tool_result_events(const Json& line) {
  const std::string* id = text_member(line, "toolCallId");
  if (!id) return {};
  std::string content;
  if (const Json* result = find_member(line, "result")) {
    content = tool_result_text(*result);
  }
  Json payload = Json::object();
  payload["content"] = std::move(content);
  payload["is_error"] = flag_member(line, "isError");
  payload["tool_call_id"] = *id;
  return {{"tool_result", std::move(payload)}};
}

bool is_housekeeping(std::string_view type) {
  return type == "queue_update" || type == "compaction_start" || type == "compaction_end" ||
         type == "auto_retry_start" || type == "auto_retry_end";
}

// The element after the first one equal to `option`, if any.
const std::string* option_value(const std::vector<std::string>& args, std::string_view option) {
  auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end() || std::next(it) == args.end()) return nullptr;
  return &*std::next(it);
}

}  // namespace

std::vector<AgentEvent> pi_tool_call_event(const Json& line) {
  const std::string* id = text_member(line, "toolCallId");
  const std::string* name = text_member(line, "toolName");
  if (!id || !name) return {};
  const Json* args = find_member(line, "args");
  return {tool_call_event(*id, *name, args ? *args : Json(nullptr))};
}

std::vector<AgentEvent> pi_parse_line(PiAdapter& state, std::string_view line) {
  std::vector<AgentEvent> not_json;
  std::optional<Json> value = read_json_line(line, not_json);
  if (!value) return not_json;
  const std::string* type = text_member(*value, "type");
  if (!type) return {};
  if (*type == "turn_start") {
    ++state.turn;
    state.text_written = false;
    return {turn_start_event(state.turn)};
  }
  if (*type == "message_end") return message_end_events(state, *value);
  if (*type == "turn_end") return turn_end_events(state, *value);
  if (*type == "agent_end") return agent_end_events(state);
  if (*type == "tool_execution_start") return pi_tool_call_event(*value);
  if (*type == "tool_execution_end") return tool_result_events(*value);
  if (is_housekeeping(*type)) return {output_event("stdout", trim_white_space(line))};
  return {};
}

std::vector<std::string> pi_egress_hosts(const std::vector<std::string>& args) {
  std::string provider;
  const std::string* model = option_value(args, "--model");
  size_t slash = model ? model->find('/') : std::string::npos;
  if (slash != std::string::npos) {
    provider = model->substr(0, slash);
  } else if (const std::string* named = option_value(args, "--provider")) {
    provider = *named;
  } else {
    return {};
  }
  provider = ascii_lower(provider);
  if (provider == "openai" || provider == "openai-codex" || provider == "azure-openai-responses") {
    return {std::string(kOpenAiApiHost)};
  }
  if (provider == "google" || provider == "google-vertex") return {std::string(kGoogleApiHost)};
  if (provider == "anthropic") return {std::string(kAnthropicApiHost)};
  return {};
}

}  // namespace retort
