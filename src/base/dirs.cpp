/*
 * Reads environment values, where only valid UTF-8 counts, and derives the XDG data and cache
 * roots from them. It also creates directories and makes temporary names that no other process or
 * thread uses at once.
 */
#include "base/dirs.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

// The XDG rule shared by the data and cache roots.
fs::path xdg_dir(const char* variable, const fs::path& under_home) {
  // A set variable is used as it stands, and HOME is not read.
  if (auto xdg = env_text(variable)) return fs::path(*xdg);
  auto home = env_text("HOME");
  return fs::path(home ? *home : std::string("/tmp")) / under_home;
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::uint64_t env_lowered(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  auto parsed = value ? parse_decimal<std::uint64_t>(value) : std::nullopt;
  // With fallback 100, "20" gives 20; "0", "500" or text that does not parse keep 100.
  return parsed && *parsed > 0 && *parsed < fallback ? *parsed : fallback;
}

fs::path data_dir() { return xdg_dir("XDG_DATA_HOME", fs::path(".local") / "share"); }

fs::path cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

fs::path temp_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  // Any failure to find the system's directory falls back to "/tmp".
  return ec ? fs::path("/tmp") : dir;
}

Result<void> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(os_error(ec));
  return {};
}

fs::path temp_path_beside(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  fs::path temp = target;
  // The pid keeps processes apart and the atomic counter keeps threads and calls apart:
  // "state.tmp.4242.0", then "state.tmp.4242.1".
  temp += fmt::format(".tmp.{}.{}", ::getpid(), counter.fetch_add(1));
  return temp;
}

}  // namespace retort
