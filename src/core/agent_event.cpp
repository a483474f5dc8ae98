/*
 * Builds the JSON payload of an output event, replacing invalid UTF-8 in the text.
 */
#include "core/agent_event.hpp"

namespace retort {

Json output_payload(std::string_view stream, std::string_view text) {
  Json payload = Json::object();
  payload["stream"] = std::string(stream);
  payload["text"] = utf8_lossy(text);
  return payload;
}

}  // namespace retort
