// Small text helpers shared by modules that read outside words (digests,
// model names, URL schemes).
#pragma once

#include <string>
#include <string_view>

namespace retort {

// `text` with ASCII letters in lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// `text` in double quotes, with quotation marks, backslashes and control
// characters escaped by backslashes (\n, \t, \r, \0, else \u{hex}); how
// names and ids appear inside messages.
std::string quote_text(std::string_view text);

}  // namespace retort
