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

std::string mark_text(const fs::path& pool) { return pool.native() + "\n"; }

}  // namespace

Result<void> mark_vm_dir_for_pool(const fs::path& vm_dir, const fs::path& pool) {
  if (auto written = replace_file(vm_dir / kKeptForName, mark_text(pool), 0600); !written) {
    return fail(std::move(written).error().context("mark the VM directory with its session's pool"));
  }
  return {};
}

std::optional<fs::path> kept_disk_for(const fs::path& vm_dir, const std::string& run_id, const fs::path& pool) {
  if (!vm_dir.is_absolute() || vm_dir.filename() != fmt::format("retort-fc-{}", run_id)) return std::nullopt;
  UniqueFd dir(::open(vm_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::nullopt;
  struct stat st;
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return std::nullopt;
  auto mark = read_file_at(dir.get(), kKeptForName, 4096);
  if (!mark || *mark != mark_text(pool)) return std::nullopt;
  if (::fstatat(dir.get(), kWorkspaceImageName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return vm_dir / kWorkspaceImageName;
}

}  // namespace retort
