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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A comma after a digit and before a group of exactly three digits.
bool is_thousands_comma(std::string_view text, size_t comma) {
  if (comma == 0 || !is_digit(text[comma - 1]) || text.size() - comma < 4) return false;
  for (size_t i = comma + 1; i <= comma + 3; ++i) {
    if (!is_digit(text[i])) return false;
  }
  return comma + 4 == text.size() || !is_digit(text[comma + 4]);
}

// The parts of a token report, split at its commas except those that group
// thousands ("11,740 sent" in older Aider versions).
std::vector<std::string_view> token_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t begin = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ',' || is_thousands_comma(text, i)) continue;
    parts.push_back(text.substr(begin, i - begin));
    begin = i + 1;
  }
  parts.push_back(text.substr(begin));
  return parts;
}

// The count of a part "<count> <label>", or nullopt when the part has another
// label or no readable count.
std::optional<uint64_t> labelled_count(std::string_view part, std::string_view label) {
  part = trim_white_space(part);
  if (!part.ends_with(label)) return std::nullopt;
  return parse_token_count(trim_white_space(part.substr(0, part.size() - label.size())));
}

// "2.4k sent, 1.1k received." with, under prompt caching, "N cache write"
// and "N cache hit" parts between the two, which the usage does not report.
std::optional<AiderUsage> read_token_counts(std::string_view text) {
  std::vector<std::string_view> parts = token_parts(text);
  if (parts.size() < 2) return std::nullopt;
  std::string_view last = trim_white_space(parts.back());
  while (!last.empty() && last.back() == '.') last.remove_suffix(1);
  if (last.empty()) return std::nullopt;
  std::optional<uint64_t> sent = labelled_count(parts.front(), "sent");
  std::optional<uint64_t> received = labelled_count(last, "received");
  if (!sent || !received) return std::nullopt;
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    if (!labelled_count(parts[i], "cache write") && !labelled_count(parts[i], "cache hit")) return std::nullopt;
  }
  return AiderUsage{*sent, *received};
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

struct TokenReport {
  AiderUsage usage;
  std::optional<double> cost;  // when the cost is on the same line
};

// "Tokens: ... received." alone, or followed on the same line by its cost
// ("... received. Cost: $0.06 message, $0.12 session."), as Aider prints it
// unless both cache counts are present. nullopt for a line of any other shape,
// an unreadable cost included.
std::optional<TokenReport> read_token_line(std::string_view trimmed) {
  std::string_view rest = trimmed.substr(7);
  size_t cost_at = rest.find("Cost:");
  std::optional<AiderUsage> usage = read_token_counts(trim_white_space(rest.substr(0, cost_at)));
  if (!usage) return std::nullopt;
  if (cost_at == std::string_view::npos) return TokenReport{*usage, std::nullopt};
  std::optional<double> cost = read_cost_line(rest.substr(cost_at));
  if (!cost) return std::nullopt;
  return TokenReport{*usage, cost};
}

// The first word of `text` (words end at Unicode white space) and the text
// after it.
std::pair<std::string_view, std::string_view> first_word(std::string_view text) {
  size_t begin = 0;
  while (size_t n = white_space_at(text, begin)) begin += n;
  size_t end = begin;
  while (end < text.size() && white_space_at(text, end) == 0) ++end;
  return {text.substr(begin, end - begin), text.substr(end)};
}

// The model a start-up line names: "Main model: NAME ...", or, when the weak
// model is the main model too, "Model: NAME with ... edit format".
std::optional<std::string_view> announced_model(std::string_view trimmed) {
  std::string_view name;
  if (trimmed.starts_with("Main model:")) {
    name = first_word(trimmed.substr(11)).first;
  } else if (trimmed.starts_with("Model:")) {
    auto [word, rest] = first_word(trimmed.substr(6));
    auto [with, tail] = first_word(rest);
    if (with == "with" && tail.find("edit format") != std::string_view::npos) name = word;
  }
  if (name.empty()) return std::nullopt;
  return name;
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
  if (std::optional<std::string_view> model = announced_model(trimmed)) {
    // The word is outside text and may hold bytes that are not UTF-8.
    state.model = utf8_lossy(*model);
    events.push_back(aider_output_event(raw));
  } else if (trimmed.starts_with(">") && !trimmed.starts_with(">>")) {
    if (state.turn_open) events.push_back(aider_turn_end(state));
    ++state.turn;
    state.turn_open = true;
    events.push_back(turn_start_event(state.turn));
    events.push_back(aider_output_event(raw));
  } else if (std::optional<TokenReport> report;
             trimmed.starts_with("Tokens:") && (report = read_token_line(trimmed))) {
    if (report->cost) {
      report_usage(state, report->usage, report->cost, events);
    } else {
      state.pending_usage = report->usage;
    }
  } else {
    events.push_back(aider_output_event(raw));
  }
  return events;
}

}  // namespace retort
