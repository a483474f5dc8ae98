// Small text helpers shared by modules that read outside words (digests,
// model names, URL schemes).
#pragma once

#include <string>
#include <string_view>

namespace retort {

// `text` with ASCII letters in lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace retort
