#include "agent/agent_line.hpp"

#include <cmath>

#include "base/json_reader.hpp"

namespace retort {
namespace {

bool is_ascii_white_space(unsigned char b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20; }

// U+0085 and U+00A0.
bool is_two_byte_white_space(unsigned char b0, unsigned char b1) {
  return b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0);
}

// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_three_byte_white_space(unsigned char b0, unsigned char b1, unsigned char b2) {
  switch (b0) {
    case 0xE1:
      return b1 == 0x9A && b2 == 0x80;
    case 0xE2:
      if (b1 == 0x80) return b2 <= 0x8A ? b2 >= 0x80 : (b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF);
      return b1 == 0x81 && b2 == 0x9F;
    case 0xE3:
      return b1 == 0x80 && b2 == 0x80;
    default:
      return false;
  }
}

unsigned char byte_at(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

}  // namespace

size_t white_space_at(std::string_view s, size_t pos) {
  size_t left = s.size() - pos;
  if (left == 0) return 0;
  if (is_ascii_white_space(byte_at(s, pos))) return 1;
  if (left >= 2 && is_two_byte_white_space(byte_at(s, pos), byte_at(s, pos + 1))) return 2;
  if (left >= 3 && is_three_byte_white_space(byte_at(s, pos), byte_at(s, pos + 1), byte_at(s, pos + 2))) {
    return 3;
  }
  return 0;
}

size_t white_space_before(std::string_view s, size_t end) {
  if (end == 0) return 0;
  if (is_ascii_white_space(byte_at(s, end - 1))) return 1;
  if (end >= 2 && is_two_byte_white_space(byte_at(s, end - 2), byte_at(s, end - 1))) return 2;
  if (end >= 3 && is_three_byte_white_space(byte_at(s, end - 3), byte_at(s, end - 2), byte_at(s, end - 1))) {
    return 3;
  }
  return 0;
}

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (size_t n = white_space_at(s, begin)) begin += n;
  size_t end = s.size();
  while (end > begin) {
    size_t n = white_space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::optional<Json> parse_json_text(std::string_view text) {
  // A byte order mark before the value is tolerated, as JSON readers commonly do.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  JsonReader reader(text, kMaxJsonDepth);
  auto value = reader.read_value();
  if (!value || !reader.expect_end()) return std::nullopt;
  return std::move(*value);
}

std::optional<Json> read_json_line(std::string_view line, std::vector<AgentEvent>& instead) {
  std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty()) return std::nullopt;
  std::optional<Json> value = parse_json_text(trimmed);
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
  return m->get<double>();
}

bool flag_member(const Json& value, std::string_view key) {
  const Json* m = find_member(value, key);
  return m && m->is_boolean() && m->get<bool>();
}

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
