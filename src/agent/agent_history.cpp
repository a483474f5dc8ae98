#include "agent/agent_history.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <system_error>

#include "base/dirs.hpp"
#include "base/unique_fd.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

constexpr const char* kAiderFiles[] = {".aider.chat.history.md", ".aider.input.history", ".aider.llm.history"};

// Writes everything readable from `src` (a regular file) to `dst`, created or
// truncated, and gives `dst` the source's permission bits. Set-id and sticky
// bits are not carried over: a history file has no business becoming a set-id
// program in the run directory.
Result<void> copy_open_file(int src, mode_t src_mode, const fs::path& dst) {
  mode_t perms = src_mode & 0777;
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perms));
  if (!out) return fail(last_os_error());
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) break;
    if (auto w = write_all(out.get(), std::string_view(buf, static_cast<size_t>(n))); !w) return w;
  }
  if (::fchmod(out.get(), perms) != 0) return fail(last_os_error());
  return {};
}

// Opens `name` below `dirfd` for reading and checks that it is a regular file.
// O_NONBLOCK keeps a FIFO swapped in after the type check from blocking the open.
Result<void> copy_file_at(int dirfd, const char* name, int follow_flag, const fs::path& dst) {
  UniqueFd in(::openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | follow_flag));
  if (!in) return fail(last_os_error());
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return fail(last_os_error());
  if (!S_ISREG(st.st_mode)) return fail("the source path is neither a regular file nor a symlink to a regular file");
  int flags = ::fcntl(in.get(), F_GETFL);
  if (flags >= 0) ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
  return copy_open_file(in.get(), st.st_mode, dst);
}

// The regular-file copy: follows links in `src`, fails unless it ends at a regular file.
Result<void> copy_regular_file(const fs::path& src, const fs::path& dst) {
  return copy_file_at(AT_FDCWD, src.c_str(), 0, dst);
}

// Calls `visit(name)` for each entry of the open directory `fd` except "." and "..".
template <typename Visit>
Result<void> for_each_entry(int fd, Visit visit) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(last_os_error());
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    int e = errno;
    ::close(dup);
    return fail(os_error(e));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return fail(last_os_error());
      return {};
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (auto r = visit(entry->d_name); !r) return r;
  }
}

// `copy_tree` for the entry `name` of the directory `dirfd`, never following a link.
Result<void> copy_tree_at(int dirfd, const char* name, const fs::path& dst) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(last_os_error());
  }
  if (S_ISDIR(st.st_mode)) {
    if (auto r = create_dirs(dst); !r) return r;
    UniqueFd dir(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail(last_os_error());
    return for_each_entry(dir.get(), [&](const char* entry) { return copy_tree_at(dir.get(), entry, dst / entry); });
  }
  if (S_ISREG(st.st_mode)) {
    if (auto r = create_dirs(dst.parent_path()); !r) return r;
    return copy_file_at(dirfd, name, O_NOFOLLOW, dst);
  }
  return {};  // links, FIFOs, sockets and devices are not history
}

}  // namespace

std::vector<std::string> agent_history_paths(std::string_view adapter) {
  if (adapter == "pi") return {".pi/agent/sessions"};
  if (adapter == "aider") return {std::begin(kAiderFiles), std::end(kAiderFiles)};
  if (adapter == "codex") return {};
  return {".claude"};
}

Result<void> copy_dir_recursive(const fs::path& src, const fs::path& dst) {
  if (auto r = create_dirs(dst); !r) return r;
  std::error_code ec;
  fs::directory_iterator it(src, ec);
  if (ec) return fail(os_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(os_error(ec));
    auto type = it->symlink_status(ec).type();
    if (ec) return fail(os_error(ec));
    fs::path target = dst / it->path().filename();
    auto r = type == fs::file_type::directory ? copy_dir_recursive(it->path(), target)
                                              : copy_regular_file(it->path(), target);
    if (!r) return r;
  }
  if (ec) return fail(os_error(ec));
  return {};
}

Result<void> copy_agent_history(std::string_view adapter, const fs::path& workdir, const fs::path& history_dir) {
  struct stat st;
  if (adapter == "codex") return {};
  if (adapter == "pi") {
    fs::path src = workdir / ".pi/agent/sessions";
    if (::stat(src.c_str(), &st) != 0) return {};
    return copy_dir_recursive(src, history_dir / ".pi/agent/sessions");
  }
  if (adapter == "aider") {
    bool dir_made = false;
    for (const char* name : kAiderFiles) {
      fs::path src = workdir / name;
      if (::stat(src.c_str(), &st) != 0) continue;
      if (!dir_made) {
        if (auto r = create_dirs(history_dir); !r) return r;
        dir_made = true;
      }
      if (auto r = copy_regular_file(src, history_dir / name); !r) return r;
    }
    return {};
  }
  fs::path src = workdir / ".claude";
  if (::stat(src.c_str(), &st) != 0) return {};
  return copy_dir_recursive(src, history_dir);
}

Result<void> copy_tree(const fs::path& src, const fs::path& dst) {
  fs::path parent = src.parent_path();
  if (parent.empty()) parent = ".";
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return {};
    return fail(last_os_error());
  }
  return copy_tree_at(dir.get(), src.filename().c_str(), dst);
}

Result<void> capture_agent_history(std::string_view adapter, const fs::path& source_root, const fs::path& dest_root) {
  std::error_code ec;
  fs::path root = fs::canonical(source_root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return fail(os_error(ec));
  }
  for (const auto& rel : agent_history_paths(adapter)) {
    // Walk the history path one component at a time so that a link anywhere in
    // it, not only at its end, is skipped rather than followed.
    UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(last_os_error());
    fs::path relpath(rel);
    std::vector<std::string> parts(relpath.begin(), relpath.end());
    bool reachable = true;
    for (size_t i = 0; i + 1 < parts.size() && reachable; ++i) {
      struct stat st;
      if (::fstatat(dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return fail(last_os_error());
        reachable = false;
      } else if (S_ISLNK(st.st_mode)) {
        reachable = false;
      } else {
        UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return fail(last_os_error());
        dir = std::move(next);
      }
    }
    if (!reachable) continue;
    if (auto r = copy_tree_at(dir.get(), parts.back().c_str(), dest_root / relpath); !r) return r;
  }
  return {};
}

}  // namespace retort
