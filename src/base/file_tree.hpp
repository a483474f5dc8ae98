// Directory trees that someone else wrote and may be changing: walked within
// bounds and removed without following a link, and private temporary
// directories removed with what they hold.
//
// The walks are blocking; run them off the scheduler's threads when the tree
// may be large (see `spawn_blocking`).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cut_off.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace retort {

// Opens the directory `dir` for reading; a link in its last component is refused.
Result<UniqueFd> open_dir_nofollow(const std::filesystem::path& dir);

// The names in the open directory `fd` but "." and "..", the first
// `max_names` of them at most. The listing's own descriptor is closed before it
// returns.
Result<std::vector<std::string>> names_in(int fd, size_t max_names = std::numeric_limits<size_t>::max());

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

// The deepest nesting a walk enters by default: git itself reaches no deeper
// (a path of that many one-letter directories is as long as a path may be),
// and no tree the program reads needs more.
inline constexpr int kMaxTreeDepth = 2048;
// The most entries a walk lists by default, all directories together.
inline constexpr std::uint64_t kMaxTreeEntries = std::uint64_t{4} << 20;

// What bounds one walk of a tree someone else wrote.
struct TreeBounds {
  int max_depth = kMaxTreeDepth;  // directories below the walk's root
  std::uint64_t max_entries = kMaxTreeEntries;
  // Ends the walk at its next entry once cut, or once `after_cut` has passed
  // since the walk first found it cut.
  std::shared_ptr<CutOff> cut_off = {};
  std::chrono::milliseconds after_cut{0};

  // The defaults, lowered (never raised) by RETORT_TREE_MAX_DEPTH and
  // RETORT_TREE_MAX_ENTRIES in the program's environment, so that tests can
  // reach the bounds with small trees.
  static TreeBounds standard(std::shared_ptr<CutOff> cut_off = {});
};

// Called for each entry with the open directory it is in, its name and its
// status (read without following a link).
using TreeVisit = std::function<Result<void>(int dir_fd, const char* name, const struct stat& st)>;
// Called once a directory's contents have all been walked.
using TreeLeave = std::function<Result<void>(int dir_fd, const char* name)>;

// Walks everything below the open directory `dir_fd`, depth first, never
// following a link: `visit` for each entry, then, for an entry that is a
// directory, its contents, then `leave` for it. The walk is iterative and holds
// a bounded number of descriptors whatever the depth: a directory far above the
// one being read is opened again by name when the walk comes back to it, and
// must still be the one it left. A tree nested deeper than `bounds.max_depth`
// directories, or listing more than `bounds.max_entries` entries, is refused
// with an error that names the path below `dir_fd` and the bound; a cut of
// `bounds.cut_off` ends it with "stopped".
Result<void> walk_tree(int dir_fd, const TreeBounds& bounds, const TreeVisit& visit, const TreeLeave& leave);

// `walk_tree` with the standard bounds and at most `max_depth` levels.
template <typename Visit, typename Leave>
Result<void> walk_below(int dir_fd, const Visit& visit, const Leave& leave, int max_depth = kMaxTreeDepth) {
  TreeBounds bounds = TreeBounds::standard();
  bounds.max_depth = std::min(bounds.max_depth, max_depth);
  return walk_tree(dir_fd, bounds, visit, leave);
}

// A `leave` for walks that do nothing on the way back up.
inline constexpr auto kNoLeave = [](int, const char*) { return Result<void>(); };

// Removes `root` and everything below it without following a link, also when
// the tree's owner changes it meanwhile: a directory swapped for a link is
// refused by the no-follow open, never entered. Read-only directories are made
// writable first. A `root` that is a link or a file is removed itself; one that
// does not exist is no error. No depth stops it: what lies deeper than the
// bound is moved up below `root` and removed from there. A cut of `cut_off`
// ends it `kRemovalAfterCut` later with "stopped": a small tree still goes
// whole, what is left of a large one stays. The error of a failed call is the
// operating system's, without context (`Error::os_code` holds it).
inline constexpr std::chrono::milliseconds kRemovalAfterCut{500};
Result<void> remove_tree(const std::filesystem::path& root, std::shared_ptr<CutOff> cut_off = {});
// The same for the entry `name` of the open directory `dir_fd`.
Result<void> remove_tree_at(int dir_fd, const char* name, std::shared_ptr<CutOff> cut_off = {});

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
