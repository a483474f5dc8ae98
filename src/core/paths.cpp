/*
 * Builds the sessions path under the user's data directory.
 */
#include "core/paths.hpp"

namespace retort {

std::filesystem::path sessions_dir() { return data_dir() / "retort" / "sessions"; }

}  // namespace retort
