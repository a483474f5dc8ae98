// The model providers' API hosts. The adapters' egress rules and the sandbox's
// default allow-list both name them from here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace retort {

inline constexpr std::string_view kAnthropicApiHost = "api.anthropic.com";
inline constexpr std::string_view kOpenAiApiHost = "api.openai.com";
inline constexpr std::string_view kGoogleApiHost = "generativelanguage.googleapis.com";

// The API host of the provider a model name belongs to ("claude-...",
// "gpt-...", "gemini/..."), compared without regard to ASCII case; empty when
// the name is not recognised.
std::vector<std::string> model_provider_hosts(std::string_view model);

}  // namespace retort
