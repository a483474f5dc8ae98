#include "event_text.hpp"

#include "base/json_out.hpp"

namespace retort::testing {

std::string event_text(const AgentEvent& event) { return event.type + " " + dump_compact(event.payload); }

std::vector<std::string> event_texts(const std::vector<AgentEvent>& events) {
  std::vector<std::string> texts;
  for (const AgentEvent& event : events) texts.push_back(event_text(event));
  return texts;
}

std::vector<std::string> feed_lines(const std::vector<std::string>& lines,
                                    const std::function<std::vector<AgentEvent>(std::string_view)>& parse) {
  std::vector<std::string> texts;
  for (const std::string& line : lines) {
    for (const AgentEvent& event : parse(line)) texts.push_back(event_text(event));
  }
  return texts;
}

}  // namespace retort::testing
