// What an agent's output turns into: typed events for the transcript.
//
// Adapters yield `AgentEvent` values; supervisors write them with the run's
// encoder. Payload objects are generic JSON values, so their keys come out in
// ascending byte order at every level.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_out.hpp"

namespace retort {

struct AgentEvent {
  std::string type;
  Json payload;  // always an object

  bool operator==(const AgentEvent&) const = default;
};

// The payload of an "output" event: {"stream": stream, "text": text}, with text
// that is not valid UTF-8 decoded with U+FFFD replacement.
Json output_payload(std::string_view stream, std::string_view text);

}  // namespace retort
