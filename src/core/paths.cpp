#include "core/paths.hpp"

#include <cstdlib>

#include "base/json_out.hpp"

namespace retort {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::filesystem::path data_dir() {
  if (auto xdg = env_text("XDG_DATA_HOME")) return std::filesystem::path(*xdg);
  auto home = env_text("HOME");
  return std::filesystem::path(home ? *home : "/tmp") / ".local" / "share";
}

std::filesystem::path sessions_dir() { return data_dir() / "retort" / "sessions"; }

}  // namespace retort
