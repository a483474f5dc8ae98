/*
 * Maps a model name to its provider's API host by lower-casing it once and testing prefixes in a
 * fixed order, so the first matching group wins.
 */
#include "agent/provider_hosts.hpp"

#include <initializer_list>

#include "base/text.hpp"

namespace retort {

std::vector<std::string> model_provider_hosts(std::string_view model) {
  std::string name = ascii_lower(model);
  auto begins = [&](std::initializer_list<std::string_view> prefixes) {
    for (std::string_view prefix : prefixes) {
      if (name.starts_with(prefix)) return true;
    }
    return false;
  };
  if (begins({"claude-", "anthropic/"})) return {std::string(kAnthropicApiHost)};
  // "o1" and "o3" carry no dash, so a bare "o3" matches as well as "o3-mini".
  if (begins({"gpt-", "o1", "o3", "openai/"})) return {std::string(kOpenAiApiHost)};
  if (begins({"gemini-", "gemini/"})) return {std::string(kGoogleApiHost)};
  return {};
}

}  // namespace retort
