// Directory trees that someone else may be changing: walked and removed without
// following a link, and private temporary directories removed with what they hold.
//
// The walks are blocking; run them off the scheduler's threads when the tree
// may be large (see `spawn_blocking`).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace retort {

// Opens the directory `dir` for reading; a link in its last component is refused.
Result<UniqueFd> open_dir_nofollow(const std::filesystem::path& dir);

// The names in the open directory `fd` but "." and "..". The listing's own
// descriptor is closed before it returns, so a walk holds one per level.
Result<std::vector<std::string>> names_in(int fd);

// Calls `visit(name)` for each entry of the open directory `fd` but "." and "..".
template <typename Visit>
Result<void> for_each_name(int fd, const Visit& visit) {
  auto names = names_in(fd);
  if (!names) return fail(std::move(names).error());
  for (const auto& name : *names) {
    if (auto r = visit(name.c_str()); !r) return r;
  }
  return {};
}

// No bound on a walk's depth but the descriptors: one is held per level.
inline constexpr int kUnboundedDepth = std::numeric_limits<int>::max();

// Walks everything below the open directory `dir_fd`, depth first, never
// following a link: `visit(dir_fd, name, status)` for each entry (its status read
// without following links), then, for an entry that was a directory, its
// contents, then `leave(dir_fd, name)`. A tree nested deeper than `max_depth`
// directories is refused.
template <typename Visit, typename Leave>
Result<void> walk_below(int dir_fd, const Visit& visit, const Leave& leave, int max_depth = kUnboundedDepth,
                        int depth = 0) {
  return for_each_name(dir_fd, [&](const char* name) -> Result<void> {
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_os_error());
    if (auto r = visit(dir_fd, name, st); !r) return r;
    if (!S_ISDIR(st.st_mode)) return {};
    if (depth >= max_depth) return fail(fmt::format("tree nested deeper than {} directories", max_depth));
    UniqueFd sub(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return fail(last_os_error());
    if (auto r = walk_below(sub.get(), visit, leave, max_depth, depth + 1); !r) return r;
    return leave(dir_fd, name);
  });
}

// A `leave` for walks that do nothing on the way back up.
inline constexpr auto kNoLeave = [](int, const char*) { return Result<void>(); };

// Removes `root` and everything below it without following a link, also when
// the tree's owner changes it meanwhile: a directory swapped for a link is
// refused by the no-follow open, never entered. Read-only directories are made
// writable first. A `root` that is a link or a file is removed itself; one that
// does not exist is no error. The error is the operating system's, without context.
Result<void> remove_tree(const std::filesystem::path& root);

// Makes a fresh directory "<prefix>XXXXXX" in `temp_dir()`, mode 0700 so that
// nothing else can plant or swap entries in it.
Result<std::filesystem::path> make_temp_dir(std::string_view prefix);

// A directory of `make_temp_dir`, removed with its contents when the object
// goes; a failed removal is ignored.
class TempDir {
 public:
  static Result<TempDir> create(std::string_view prefix);
  TempDir() = default;
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace retort
