/*
 * Opens directories for the acting user by walking a path one component at a time from an open
 * base directory, and creates files inside such a directory. open_user_dir picks the base, either
 * the user's home or "/", and both openers go through walk, which holds one descriptor at a time
 * and swaps it for the next component's.
 */
#include "core/user_dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json_out.hpp"
#include "core/target_user.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

// The user's own directory, or root's on the way to it.
Result<void> check_owner(int fd, const fs::path& name, uid_t owner, bool last) {
  // The owner is read from the descriptor, not the name, so it is that of the directory actually
  // entered.
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  // Root may own the directories on the way, but the last one must be the owner's own.
  if (st.st_uid == owner || (!last && st.st_uid == 0)) return {};
  return fail(fmt::format("{} belongs to uid {}, not to uid {}", utf8_lossy(name.native()), st.st_uid, owner));
}

Result<UniqueFd> walk(int start, const fs::path& rel, const DirSteps& steps, std::optional<uid_t> owner,
                      bool follow_links) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  UniqueFd dir(start == AT_FDCWD ? ::open(".", flags) : ::fcntl(start, F_DUPFD_CLOEXEC, 0));
  if (!dir) return fail(last_os_error());
  std::vector<fs::path> parts;
  for (const auto& part : rel) {
    // Empty and "." components are dropped, so "a/./b/" walks a then b. A ".." or a root would
    // climb out of start, so it fails before anything is opened.
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.native() == "/") return fail(fmt::format("{} leaves its base directory", utf8_lossy(rel.native())));
    parts.push_back(part);
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const char* name = parts[i].c_str();
    UniqueFd next(::openat(dir.get(), name, flags));
    // A missing component is made and then opened again. EEXIST means another process made it in
    // between; the reopen then checks whatever is there, like any other component.
    if (!next && errno == ENOENT && steps.create) {
      if (::mkdirat(dir.get(), name, last ? steps.last_mode : 0777) != 0 && errno != EEXIST)
        return fail(last_os_error());
      next.reset(::openat(dir.get(), name, flags));
    }
    if (!next) return fail(last_os_error());
    if (owner) {
      if (auto owned = check_owner(next.get(), parts[i], *owner, last); !owned) return fail(std::move(owned).error());
    }
    dir = std::move(next);
  }
  if (owner && parts.empty()) {
    if (auto owned = check_owner(dir.get(), rel, *owner, true); !owned) return fail(std::move(owned).error());
  }
  return dir;
}

}  // namespace

Result<UniqueFd> open_dir_steps(int start, const fs::path& rel, const DirSteps& steps, std::optional<uid_t> owner) {
  return walk(start, rel, steps, owner, false);
}

Result<UniqueFd> open_user_dir(const fs::path& dir, const DirSteps& steps) {
  const auto& user = acting_user();
  const bool absolute = dir.is_absolute();
  if (!user) {
    UniqueFd start(absolute ? ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    if (absolute && !start) return fail(last_os_error());
    return walk(absolute ? start.get() : AT_FDCWD, dir.relative_path(), steps, std::nullopt, true);
  }
  // The way to the home is the administrator's (a home may well be reached
  // through a link); from the home on, the path is the user's.
  fs::path base = user->home;
  // With home /home/ann, /home/ann/.cache/x gives .cache/x, walked from the home. /srv/x gives
  // ../../srv/x, so the walk starts at "/" with srv/x, still checking owners. The home itself
  // gives ".", which opens the home and requires the user to own it.
  fs::path rel = dir.lexically_relative(base);
  if (!absolute || rel.empty() || *rel.begin() == "..") {
    base = "/";
    rel = dir.relative_path();
  }
  UniqueFd start(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!start) return fail(last_os_error(fmt::format("open {}", utf8_lossy(base.native()))));
  return walk(start.get(), rel, steps, user->ids.uid, false);
}

Result<UniqueFd> create_file_at(int dir, const std::string& name, mode_t mode) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(last_os_error());
  return fd;
}

}  // namespace retort
