/*
 * Checks a repository directory or a work tree, before git reads it, for entries that could block
 * git or lead it elsewhere. Both public checks call walk_checked. It gives each entry's path below
 * the root, its status, and whether it lies under a directory named .git to a refusal predicate.
 * The first refused entry ends the walk with an error naming the entry and its kind. Only after
 * the walk succeeds does check_redirections test the fixed redirecting paths.
 */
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
constexpr std::string_view kReadInEveryDirectory[] = {".git", ".gitignore", ".gitattributes", ".gitmodules",
                                                      ".mailmap"};
// Of those, the ones git opens without following a link in the work tree: a
// link there is no file to git, and leads it nowhere.
constexpr std::string_view kNeverFollowed[] = {".gitignore", ".gitattributes", ".mailmap"};

template <size_t N>
bool one_of(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Any kind not listed falls to the last phrase.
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
Result<void> walk_checked(const fs::path& root, bool root_is_git, const Refused& refused,
                          const std::shared_ptr<CutOff>& cut_off) {
  auto fd = open_dir_nofollow(root);
  if (!fd) return fail(fd.error());
  std::vector<std::string> where;
  // A counter, not a flag, so leaving a .git nested in another keeps the outer one counted;
  // starting at 1 makes every entry of a repository root count as inside git.
  int inside_git = root_is_git ? 1 : 0;
  auto path_of = [&](const char* name) {
    std::string path;
    // Joins the open directories with "/": where {"a","b"} and name "c" give "a/b/c".
    for (const auto& part : where) path += part + "/";
    return path + name;
  };
  TreeVisit visit = [&](int, const char* name, const struct stat& st) -> Result<void> {
    std::string path = path_of(name);
    if (refused(path, st, inside_git > 0)) {
      return fail(fmt::format("{} is {}", quote_text(utf8_lossy(path)), kind_of(st.st_mode)));
    }
    if (S_ISDIR(st.st_mode)) {
      where.emplace_back(name);
      // Only directories are pushed, so their children get the longer path; leave pops the name
      // again.
      if (std::string_view(name) == ".git") ++inside_git;
    }
    return {};
  };
  TreeLeave leave = [&](int, const char* name) -> Result<void> {
    where.pop_back();
    if (std::string_view(name) == ".git") --inside_git;
    return {};
  };
  return walk_tree(fd->get(), TreeBounds::standard(cut_off), visit, leave);
}

Result<void> check_redirections(const fs::path& git_dir, std::string_view prefix) {
  for (std::string_view rel : kRedirectingFiles) {
    struct stat st;
    fs::path path = git_dir / rel;
    // Mere existence fails: lstat succeeding is enough, whatever the entry is, and a link there is
    // not followed.
    if (::lstat(path.c_str(), &st) == 0) {
      return fail(fmt::format("{}{} names objects or refs outside the repository", prefix, rel));
    }
  }
  return {};
}

}  // namespace

Result<void> check_repository_files(const fs::path& git_dir, const std::shared_ptr<CutOff>& cut_off) {
  auto refused = [](const std::string&, const struct stat& st, bool) { return !plain(st.st_mode); };
  if (auto r = walk_checked(git_dir, true, refused, cut_off); !r) {
    return r;
  }
  return check_redirections(git_dir, "");
}

Result<void> check_work_tree_files(const fs::path& work_tree, const std::shared_ptr<CutOff>& cut_off) {
  struct stat st;
  fs::path git_dir = work_tree / ".git";
  // lstat, so a .git that is a symbolic link is refused as not a directory rather than followed.
  if (::lstat(git_dir.c_str(), &st) != 0) return fail(last_os_error());
  if (!S_ISDIR(st.st_mode)) return fail("\".git\" is not a directory");
  auto refused = [](const std::string& path, const struct stat& entry, bool inside_git) {
    std::string_view name = path;
    // rfind gives npos without a slash, and npos + 1 wraps to 0, so the whole path is kept;
    // "a/b/.gitignore" drops four bytes to ".gitignore".
    name.remove_prefix(std::min(name.size(), name.rfind('/') + 1));
    if (inside_git) return !plain(entry.st_mode);
    if (!one_of(kReadInEveryDirectory, name) || plain(entry.st_mode)) return false;
    // A link named ".gitignore" passes; a link named ".gitmodules", or a pipe named ".gitignore",
    // is refused.
    return !(S_ISLNK(entry.st_mode) && one_of(kNeverFollowed, name));
  };
  if (auto r = walk_checked(work_tree, false, refused, cut_off); !r) return r;
  return check_redirections(git_dir, ".git/");
}

}  // namespace retort
