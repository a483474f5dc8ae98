// Small text helpers shared by modules that read outside words (digests,
// model names, URL schemes, tool output, header lines, numbers).
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace retort {

// Name to value: secrets, environment variables. No iteration order is
// promised; whoever needs one sorts.
using TextMap = std::unordered_map<std::string, std::string>;

// `text` with ASCII letters in lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// Length in bytes of the Unicode White_Space character that starts at `pos`
// (or ends just before `end`), 0 when there is none.
size_t white_space_at(std::string_view s, size_t pos);
size_t white_space_before(std::string_view s, size_t end);

// `s` without the Unicode White_Space (ASCII blanks and line ends included) at
// either end.
std::string_view trim_white_space(std::string_view s);

// An unsigned decimal: one optional "+", then digits only, and a value that
// fits `T`; nullopt for anything else (an empty text, a sign alone, blanks).
template <std::unsigned_integral T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `text` in double quotes, with quotation marks, backslashes and control
// characters escaped by backslashes (\n, \t, \r, \0, else \u{hex}); how
// names and ids appear inside messages.
std::string quote_text(std::string_view text);

// `text` without the ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trim_ascii_space(std::string_view text);

}  // namespace retort
