#include "base/file_tree.hpp"

#include <stdlib.h>

#include <string>

#include "base/dirs.hpp"

namespace retort {
namespace fs = std::filesystem;

Result<UniqueFd> open_dir_nofollow(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  return fd;
}

Result<std::vector<std::string>> names_in(int fd) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(last_os_error());
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dup), ::closedir);
  if (!dir) {
    int err = errno;
    ::close(dup);
    return fail(os_error(err));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(last_os_error());
      return names;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

Result<void> remove_tree(const fs::path& root) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(last_os_error());
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(root.c_str()) != 0 && errno != ENOENT) return fail(last_os_error());
    return {};
  }
  auto fd = open_dir_nofollow(root);
  if (!fd) return fail(fd.error());
  // Through the descriptor: a path could have been swapped for a link since.
  ::fchmod(fd->get(), 0700);
  auto visit = [](int dir_fd, const char* name, const struct stat& entry) -> Result<void> {
    if (S_ISDIR(entry.st_mode)) {
      // A guest's read-only directory still has to be emptied.
      ::fchmodat(dir_fd, name, 0700, 0);
      return {};
    }
    if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) return fail(last_os_error());
    return {};
  };
  auto leave = [](int dir_fd, const char* name) -> Result<void> {
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) return fail(last_os_error());
    return {};
  };
  if (auto r = walk_below(fd->get(), visit, leave); !r) return r;
  if (::rmdir(root.c_str()) != 0) return fail(last_os_error());
  return {};
}

Result<fs::path> make_temp_dir(std::string_view prefix) {
  std::string tmpl = (temp_dir() / prefix).string() + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) return fail(last_os_error());
  return fs::path(tmpl);
}

Result<TempDir> TempDir::create(std::string_view prefix) {
  auto made = make_temp_dir(prefix);
  if (!made) return fail(std::move(made).error());
  TempDir dir;
  dir.path_ = std::move(*made);
  return dir;
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)remove_tree(path_);
}

}  // namespace retort
