// Reading one line of an agent's output: the pieces every adapter shares.
//
// A JSON reader that refuses what could
// exhaust the stack later (deep nesting), the field reading rules of the JSON
// formats (text, count, cost, flag) and builders of the event shapes that
// several adapters emit. Everything here is a pure function of its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_out.hpp"
#include "base/text.hpp"
#include "core/agent_event.hpp"

namespace retort {

// Nesting beyond this many arrays/objects is refused as not JSON: payloads copy
// agent values whole, and copying, comparing and writing JSON recurse per level.
inline constexpr int kMaxJsonDepth = 512;
// A line whose value would take more memory than this once read is refused as
// not JSON too: a line of many small values takes many times its own size.
inline constexpr size_t kMaxJsonValueBytes = size_t{12} << 20;

// Exactly one JSON value (JSON white space around it allowed); nullopt for
// anything the reader refuses, nesting deeper than kMaxJsonDepth and values
// larger than kMaxJsonValueBytes included.
std::optional<Json> parse_json_text(std::string_view text);

// One line of an agent that writes a JSON value per line: the value, or
// nullopt with what the line yields instead put in `instead` (nothing for a
// blank line, the untrimmed line as "output" on "stdout" for one that is not
// JSON).
std::optional<Json> read_json_line(std::string_view line, std::vector<AgentEvent>& instead);

// Field reading rules. Looking up a member of a non-object gives absent.
const Json* find_member(const Json& value, std::string_view key);
Json* find_member(Json& value, std::string_view key);
// A JSON string; any other type counts as absent.
const std::string* text_member(const Json& value, std::string_view key);
// A JSON integer from 0 to 2^64-1 written without fraction or exponent.
std::optional<uint64_t> count_member(const Json& value, std::string_view key);
// Any JSON number, as a 64-bit float.
std::optional<double> cost_member(const Json& value, std::string_view key);
// A JSON boolean; anything else is false.
bool flag_member(const Json& value, std::string_view key);

// The texts of the elements of `content` that are blocks of "type" "text" with
// a text "text", in order; empty when `content` is absent or no array. The
// views point into `content`.
std::vector<std::string_view> text_block_texts(const Json* content);

// A cost as written into a payload: JSON null when not finite.
Json cost_json(double cost);

AgentEvent output_event(std::string_view stream, std::string_view text);
AgentEvent turn_start_event(uint32_t turn);
AgentEvent tool_call_event(std::string id, std::string name, Json input);

}  // namespace retort
