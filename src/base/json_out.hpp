// JSON output shared by every writer of the program.
//
// Generic values (`nlohmann::json`) keep object members in ascending byte order of
// their keys at every level, so dumping one gives the canonical compact form.
// Declared records (`meta.json`, the transcript envelope) are built as
// `nlohmann::ordered_json`, whose members keep the order they were added in.
// The JSON writer refuses ill-formed UTF-8, so every outside text passes through
// `utf8_lossy` before it becomes a JSON string.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace retort {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The end of the run of bytes from `pos` on that a JSON string holds as they
// are: the position of the next quote, backslash or control character, or, with
// `stop_at_non_ascii`, of the next byte of a multi-byte sequence; the size of
// `s` when there is none.
size_t json_plain_run_end(std::string_view s, size_t pos, bool stop_at_non_ascii);

// Compact JSON text (no spaces, no newline). Never throws: a string that is not
// valid UTF-8 despite the rule above has its bad bytes replaced.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);

// `s` as a JSON string literal, quotes included.
std::string json_quote(std::string_view s);

}  // namespace retort
