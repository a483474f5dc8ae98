// Private temporary directories: made by the caller itself, never found.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace retort {

// A new directory in the system's temporary directory (`temp_dir()`), named
// `prefix` and six random characters, mode 0o700, made by this call (mkdtemp):
// nothing another user planted under a name they could foresee.
Result<std::filesystem::path> make_temp_dir(const std::string& prefix);

}  // namespace retort
