#include "core/repo_files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_tree.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

// Files through which a repository makes git read objects or refs elsewhere.
constexpr std::string_view kRedirectingFiles[] = {"commondir", "objects/info/alternates",
                                                  "objects/info/http-alternates"};

// The names git looks for in any directory of a work tree.
constexpr std::string_view kReadInEveryDirectory[] = {".git", ".gitignore", ".gitattributes", ".gitmodules"};

std::string_view kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

bool plain(mode_t mode) { return S_ISDIR(mode) || S_ISREG(mode); }

// Walks below `root`, calling `refused(path below root, status, inside a
// ".git")` for each entry; a true result refuses the entry.
template <typename Refused>
Result<void> walk_checked(const fs::path& root, bool root_is_git, const Refused& refused) {
  auto fd = open_dir_nofollow(root);
  if (!fd) return fail(fd.error());
  std::vector<std::string> where;
  int inside_git = root_is_git ? 1 : 0;
  auto path_of = [&](const char* name) {
    std::string path;
    for (const auto& part : where) path += part + "/";
    return path + name;
  };
  auto visit = [&](int, const char* name, const struct stat& st) -> Result<void> {
    std::string path = path_of(name);
    if (refused(path, st, inside_git > 0)) {
      return fail(fmt::format("{} is {}", quote_text(utf8_lossy(path)), kind_of(st.st_mode)));
    }
    if (S_ISDIR(st.st_mode)) {
      where.emplace_back(name);
      if (std::string_view(name) == ".git") ++inside_git;
    }
    return {};
  };
  auto leave = [&](int, const char* name) -> Result<void> {
    where.pop_back();
    if (std::string_view(name) == ".git") --inside_git;
    return {};
  };
  return walk_below(fd->get(), visit, leave);
}

Result<void> check_redirections(const fs::path& git_dir, std::string_view prefix) {
  for (std::string_view rel : kRedirectingFiles) {
    struct stat st;
    fs::path path = git_dir / rel;
    if (::lstat(path.c_str(), &st) == 0) {
      return fail(fmt::format("{}{} names objects or refs outside the repository", prefix, rel));
    }
  }
  return {};
}

}  // namespace

Result<void> check_repository_files(const fs::path& git_dir) {
  if (auto r = walk_checked(git_dir, true, [](const std::string&, const struct stat& st, bool) {
        return !plain(st.st_mode);
      });
      !r) {
    return r;
  }
  return check_redirections(git_dir, "");
}

Result<void> check_work_tree_files(const fs::path& work_tree) {
  struct stat st;
  fs::path git_dir = work_tree / ".git";
  if (::lstat(git_dir.c_str(), &st) != 0) return fail(last_os_error());
  if (!S_ISDIR(st.st_mode)) return fail("\".git\" is not a directory");
  auto refused = [](const std::string& path, const struct stat& entry, bool inside_git) {
    std::string_view name = path;
    name.remove_prefix(std::min(name.size(), name.rfind('/') + 1));
    const bool read_by_git = std::find(std::begin(kReadInEveryDirectory), std::end(kReadInEveryDirectory), name) !=
                             std::end(kReadInEveryDirectory);
    return (inside_git || read_by_git) && !plain(entry.st_mode);
  };
  if (auto r = walk_checked(work_tree, false, refused); !r) return r;
  return check_redirections(git_dir, ".git/");
}

}  // namespace retort
