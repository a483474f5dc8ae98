// Checking and repairing UTF-8. Outside text (agent output, paths, environment
// values, tool messages) reaches messages and JSON only through these.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace retort {

// Length of the well-formed UTF-8 sequence starting at s[i], or the length of
// its maximal ill-formed subpart negated (at least 1) when it is not well formed.
int utf8_sequence_length(std::string_view s, size_t i);
bool is_valid_utf8(std::string_view s);

// A byte that continues a multi-byte sequence (10xxxxxx).
inline bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `s` with every maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// Paths in messages: the path's bytes with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace retort
