// Agent events as one line of text each ("type {payload}"), so adapter tests
// can state what they expect as plain strings.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_event.hpp"

namespace retort::testing {

std::string event_text(const AgentEvent& event);
std::vector<std::string> event_texts(const std::vector<AgentEvent>& events);

// Feeds `lines` in order to `parse` and gathers every event it yields.
std::vector<std::string> feed_lines(const std::vector<std::string>& lines,
                                    const std::function<std::vector<AgentEvent>(std::string_view)>& parse);

}  // namespace retort::testing
