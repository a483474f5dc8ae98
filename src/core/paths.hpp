// Where the program keeps a user's sessions. Nothing here creates a directory.
#pragma once

#include <filesystem>

#include "base/dirs.hpp"

namespace retort {

// `<data dir>/retort/sessions`.
std::filesystem::path sessions_dir();

}  // namespace retort
