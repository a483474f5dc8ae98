/*
 * Writes and checks the mark that ties a kept VM directory to a session's pool.
 * mark_vm_dir_for_pool writes the pool path and the optional base commit. kept_disk_for accepts a
 * directory only when its name, owner, mode and mark all match and it holds a regular workspace
 * image.
 */
#include "vm/harvest_kept.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/unique_fd.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

constexpr const char* kKeptForName = "kept-for-pool";

// The pool's path on the first line; the base commit, when there is one, on the second.
std::string mark_text(const fs::path& pool, const std::optional<std::string>& base) {
  // For example, pool /p with base abc gives "/p\nabc\n"; without a base, "/p\n".
  return pool.native() + "\n" + (base ? *base + "\n" : "");
}

}  // namespace

Result<void> mark_vm_dir_for_pool(const fs::path& vm_dir, const fs::path& pool, const std::optional<std::string>& base) {
  if (auto written = replace_file(vm_dir / kKeptForName, mark_text(pool, base), 0600); !written) {
    return fail(std::move(written).error().context("mark the VM directory with its session's pool"));
  }
  return {};
}

std::optional<KeptDisk> kept_disk_for(const fs::path& vm_dir, const std::string& run_id, const fs::path& pool) {
  // The name must be exactly retort-fc-<run id>, and a relative vm_dir never matches.
  if (!vm_dir.is_absolute() || vm_dir.filename() != fmt::format("retort-fc-{}", run_id)) return std::nullopt;
  UniqueFd dir(::open(vm_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::nullopt;
  struct stat st;
  // The directory must belong to this process's effective user and grant group and others no
  // access.
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return std::nullopt;
  // The mark is read through the opened descriptor, at most 4096 bytes, so a link swapped in at
  // the path after these checks is not followed.
  auto mark = read_file_at(dir.get(), kKeptForName, 4096);
  const std::string pool_line = mark_text(pool, std::nullopt);
  // A mark for another pool fails the prefix check: "/p2\n" against pool /p.
  if (!mark || !mark->starts_with(pool_line)) return std::nullopt;
  std::string rest = mark->substr(pool_line.size());
  std::optional<std::string> base;
  if (!rest.empty()) {
    if (!rest.ends_with('\n')) return std::nullopt;
    rest.pop_back();
    // What follows the pool line must be exactly one non-empty line; a bare newline or two lines
    // reject the mark.
    if (rest.empty() || rest.find('\n') != std::string::npos) return std::nullopt;
    base = std::move(rest);
  }
  if (::fstatat(dir.get(), kWorkspaceImageName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return KeptDisk{workspace_image_in(vm_dir), std::move(base)};
}

}  // namespace retort
