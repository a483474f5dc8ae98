#include "agent/aider_adapter.hpp"

#include <cmath>
#include <cstdlib>

#include "agent/agent_line.hpp"
#include "base/text.hpp"

namespace retort {
namespace {

// A decimal floating-point number: an optional sign, digits with at most one
// point and at least one digit, an optional exponent; or inf, infinity or nan
// in any letter case. Nothing else, blanks included.
std::optional<double> parse_decimal(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  std::string word = ascii_lower(body);
  bool valid = word == "inf" || word == "infinity" || word == "nan";
  if (!valid) {
    size_t i = 0;
    size_t digits = 0;
    bool point = false;
    for (; i < body.size(); ++i) {
      char c = body[i];
      if (c >= '0' && c <= '9') {
        ++digits;
      } else if (c == '.' && !point) {
        point = true;
      } else {
        break;
      }
    }
    valid = digits > 0;
    if (valid && i < body.size()) {
      valid = body[i] == 'e' || body[i] == 'E';
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      size_t exponent_digits = 0;
      for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) ++exponent_digits;
      valid = valid && exponent_digits > 0 && i == body.size();
    }
  }
  if (!valid) return std::nullopt;
  // The syntax is checked above; strtod gives infinities on overflow and the
  // program keeps the "C" locale, so the point is always ".".
  std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "Tokens: 2.4k sent, 1.1k received." and its variants; nullopt when the line
// has any other shape (a cache count between the two, say).
std::optional<AiderUsage> read_token_line(std::string_view trimmed) {
  std::string_view rest = trim_white_space(trimmed.substr(7));
  size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view sent = trim_white_space(rest.substr(0, comma));
  std::string_view received = trim_white_space(rest.substr(comma + 1));
  while (!received.empty() && received.back() == '.') received.remove_suffix(1);
  if (!ends_with(sent, "sent") || !ends_with(received, "received")) return std::nullopt;
  sent = trim_white_space(sent.substr(0, sent.size() - 4));
  received = trim_white_space(received.substr(0, received.size() - 8));
  std::optional<uint64_t> sent_count = parse_token_count(sent);
  std::optional<uint64_t> received_count = parse_token_count(received);
  if (!sent_count || !received_count) return std::nullopt;
  return AiderUsage{*sent_count, *received_count};
}

// "Cost: $0.01 message, $0.05 session." gives 0.01: the amount ends at the
// first blank after the "$".
std::optional<double> read_cost_line(std::string_view trimmed) {
  std::string_view rest = trim_white_space(trimmed.substr(5));
  if (rest.empty() || rest.front() != '$') return std::nullopt;
  size_t blank = rest.find(' ', 1);
  if (blank == std::string_view::npos) return std::nullopt;
  return parse_decimal(rest.substr(1, blank - 1));
}

// Closes the open turn before its usage is reported.
void report_usage(AiderAdapter& state, AiderUsage usage, std::optional<double> cost,
                  std::vector<AgentEvent>& events) {
  if (state.turn_open) {
    events.push_back(aider_turn_end(state));
    state.turn_open = false;
  }
  events.push_back(aider_usage_event(state, usage, cost));
}

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<uint64_t> parse_token_count(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ',') digits.push_back(c);
  }
  if (digits.empty()) return std::nullopt;
  double factor = 1;
  char last = digits.back();
  if (last == 'k' || last == 'K') {
    factor = 1e3;
    digits.pop_back();
  } else if (last == 'm' || last == 'M') {
    factor = 1e6;
    digits.pop_back();
  }
  std::optional<double> value = parse_decimal(digits);
  if (!value) return std::nullopt;
  double rounded = std::round(*value * factor);
  if (std::isnan(rounded) || rounded <= 0) return 0;
  if (rounded >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(rounded);
}

std::optional<std::string> aider_model_arg(const std::vector<std::string>& args) {
  static constexpr std::string_view kJoined = "--model=";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() > kJoined.size() && arg.starts_with(kJoined)) return arg.substr(kJoined.size());
    if (arg == "--model" && i + 1 < args.size()) return args[i + 1];
  }
  return std::nullopt;
}

AgentEvent aider_output_event(std::string_view raw_line) { return output_event("stdout", raw_line); }

AgentEvent aider_turn_end(const AiderAdapter& state) {
  Json payload = Json::object();
  if (state.model) payload["model"] = *state.model;
  payload["turn_id"] = state.turn;
  return {"turn_end", std::move(payload)};
}

AgentEvent aider_usage_event(const AiderAdapter& state, AiderUsage usage, std::optional<double> cost) {
  Json payload = Json::object();
  if (cost) payload["cost_usd"] = cost_json(*cost);
  payload["input_tokens"] = usage.sent;
  if (state.model) payload["model"] = *state.model;
  payload["output_tokens"] = usage.received;
  return {"model_usage", std::move(payload)};
}

std::vector<AgentEvent> aider_flush_usage(AiderAdapter& state) {
  std::vector<AgentEvent> events;
  if (std::optional<AiderUsage> usage = std::exchange(state.pending_usage, std::nullopt)) {
    report_usage(state, *usage, std::nullopt, events);
  }
  return events;
}

std::vector<AgentEvent> aider_finish(AiderAdapter& state) {
  std::vector<AgentEvent> events = aider_flush_usage(state);
  if (state.turn_open) {
    events.push_back(aider_turn_end(state));
    state.turn_open = false;
  }
  return events;
}

std::vector<AgentEvent> aider_parse_line(AiderAdapter& state, std::string_view line) {
  std::string_view raw = without_line_end(line);
  std::string_view trimmed = trim_white_space(raw);
  if (trimmed.empty()) return {};

  if (trimmed.starts_with("Cost:")) {
    std::optional<AiderUsage> usage = std::exchange(state.pending_usage, std::nullopt);
    std::optional<double> cost = read_cost_line(trimmed);
    std::vector<AgentEvent> events;
    if (cost && usage) {
      report_usage(state, *usage, cost, events);
    } else {
      events.push_back(aider_output_event(raw));
    }
    return events;
  }

  std::vector<AgentEvent> events = aider_flush_usage(state);
  if (trimmed.starts_with("Main model:")) {
    std::string_view rest = trimmed.substr(11);
    size_t begin = 0;
    while (size_t n = white_space_at(rest, begin)) begin += n;
    size_t end = begin;
    while (end < rest.size() && white_space_at(rest, end) == 0) ++end;
    // The word is outside text and may hold bytes that are not UTF-8.
    if (end > begin) state.model = utf8_lossy(rest.substr(begin, end - begin));
    events.push_back(aider_output_event(raw));
  } else if (trimmed.starts_with(">") && !trimmed.starts_with(">>")) {
    if (state.turn_open) events.push_back(aider_turn_end(state));
    ++state.turn;
    state.turn_open = true;
    events.push_back(turn_start_event(state.turn));
    events.push_back(aider_output_event(raw));
  } else if (std::optional<AiderUsage> usage;
             trimmed.starts_with("Tokens:") && (usage = read_token_line(trimmed))) {
    state.pending_usage = usage;
  } else {
    events.push_back(aider_output_event(raw));
  }
  return events;
}

}  // namespace retort
