// Where the program keeps a user's data. Nothing here creates a directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace retort {

// The value of environment variable `name` when it is set and valid UTF-8,
// even when empty.
std::optional<std::string> env_text(const char* name);

// XDG_DATA_HOME, else HOME (or "/tmp" without one) joined with ".local/share".
std::filesystem::path data_dir();

// `<data dir>/retort/sessions`.
std::filesystem::path sessions_dir();

}  // namespace retort
