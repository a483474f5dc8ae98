/*
 * Implements the shared line-reading helpers. parse_json_text drops an optional UTF-8 byte order
 * mark and accepts a single value bounded in depth and size. read_json_line builds on it and turns
 * a line that is not JSON into a stdout output event. Every member reader goes through
 * find_member, so a non-object or a wrong type reads as absent. The event builders fill small
 * payload objects.
 */
#include "agent/agent_line.hpp"

#include <cmath>

#include "base/json_reader.hpp"

namespace retort {
std::optional<Json> parse_json_text(std::string_view text) {
  // A byte order mark before the value is tolerated, as JSON readers commonly do.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  JsonReader reader(text, kMaxJsonDepth, kMaxJsonValueBytes);
  auto value = reader.read_value();
  // expect_end refuses anything left after the value, so "1 2" gives nullopt, not 1.
  if (!value || !reader.expect_end()) return std::nullopt;
  return std::move(*value);
}

std::optional<Json> read_json_line(std::string_view line, std::vector<AgentEvent>& instead) {
  std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty()) return std::nullopt;
  std::optional<Json> value = parse_json_text(trimmed);
  // The untrimmed line, not `trimmed`, goes into the event, so its surrounding white space is
  // kept.
  if (!value) instead.push_back(output_event("stdout", line));
  return value;
}

const Json* find_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

Json* find_member(Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& value, std::string_view key) {
  const Json* m = find_member(value, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

std::optional<uint64_t> count_member(const Json& value, std::string_view key) {
  const Json* m = find_member(value, key);
  // The reader keeps a number written as an integer from 0 to 2^64-1 unsigned;
  // a minus sign (even "-0"), a fraction, an exponent or a larger value make
  // it signed or a float.
  if (!m || !m->is_number_unsigned()) return std::nullopt;
  return m->get<uint64_t>();
}

std::optional<double> cost_member(const Json& value, std::string_view key) {
  const Json* m = find_member(value, key);
  if (!m || !m->is_number()) return std::nullopt;
  // is_number covers integers too, so a member written 3 reads as 3.0.
  return m->get<double>();
}

bool flag_member(const Json& value, std::string_view key) {
  const Json* m = find_member(value, key);
  // False, and any non-boolean such as 1 or "true", both give false.
  return m && m->is_boolean() && m->get<bool>();
}

std::vector<std::string_view> text_block_texts(const Json* content) {
  std::vector<std::string_view> texts;
  if (!content || !content->is_array()) return texts;
  // A block that is not an object has no "type" by text_member's rule and is skipped.
  for (const Json& block : content->get_ref<const Json::array_t&>()) {
    const std::string* type = text_member(block, "type");
    const std::string* text = text_member(block, "text");
    if (type && *type == "text" && text) texts.push_back(*text);
  }
  return texts;
}

// JSON cannot hold NaN or infinity, so a cost of inf is written as null.
Json cost_json(double cost) { return std::isfinite(cost) ? Json(cost) : Json(nullptr); }

AgentEvent output_event(std::string_view stream, std::string_view text) {
  return {"output", output_payload(stream, text)};
}

AgentEvent turn_start_event(uint32_t turn) {
  Json payload = Json::object();
  payload["turn_id"] = turn;
  return {"turn_start", std::move(payload)};
}

AgentEvent tool_call_event(std::string id, std::string name, Json input) {
  Json payload = Json::object();
  payload["input"] = std::move(input);
  payload["name"] = std::move(name);
  payload["tool_call_id"] = std::move(id);
  return {"tool_call", std::move(payload)};
}

}  // namespace retort
