// A session run's workspace disk kept, in its VM directory, when the commits
// on it did not reach the session's pool (the harvest failed, was stopped, or
// the program died before it), and found again by the session's next run.
//
// The VM directory is this program's own and private; a mark in it, written
// before the guest starts, names the pool its commits belong to. The session
// records only where the directory is, in a file its user may write: the mark,
// not that record, says whose the disk is, so no user can lead a run to
// another's disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace retort {

// The workspace disk's name in a VM directory.
inline constexpr const char* kWorkspaceImageName = "workspace.ext4";

// The workspace disk of the VM whose directory is `vm_dir`.
inline std::filesystem::path workspace_image_in(const std::filesystem::path& vm_dir) {
  return vm_dir / kWorkspaceImageName;
}

// Marks `vm_dir` as holding the work of a run whose commits go into the pool
// at `pool`, and that started from commit `base` (when its workspace had one).
Result<void> mark_vm_dir_for_pool(const std::filesystem::path& vm_dir, const std::filesystem::path& pool,
                                  const std::optional<std::string>& base);

// A disk kept for a session, and the commit its run started from.
struct KeptDisk {
  std::filesystem::path image;
  std::optional<std::string> base;
};

// The workspace disk `vm_dir` keeps for run `run_id` of the session whose
// pool is at `pool`; nullopt unless `vm_dir` is this program's VM directory of
// that run (named for it, a directory and not a link, owned by the program's
// user and private to it), marked for that pool, and holds a disk.
std::optional<KeptDisk> kept_disk_for(const std::filesystem::path& vm_dir, const std::string& run_id,
                                      const std::filesystem::path& pool);

}  // namespace retort
