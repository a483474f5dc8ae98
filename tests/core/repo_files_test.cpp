// The files of a repository and a work tree that another user wrote, checked
// before git opens them.
#include "core/repo_files.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "test_paths.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;

void fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

void file(const fs::path& path, const std::string& text = "x\n") {
  fs::create_directories(path.parent_path());
  testing::write_file(path, text);
}

// A work tree with a repository's usual entries, which passes.
void plain_tree(const fs::path& root) {
  for (const char* name : {".git/HEAD", ".git/config", ".git/index", ".git/refs/heads/main", ".git/objects/ab/cdef",
                           ".git/objects/info/packs", ".gitignore", "src/.gitattributes", "src/a.c", "sub/.git"}) {
    file(root / name);
  }
  fs::create_directories(root / "empty");
  // Outside ".git", a leftover special file or link that git never opens.
  fifo(root / "src/leftover.fifo");
  fs::create_symlink("a.c", root / "src/link.c");
  fs::create_symlink("/elsewhere", root / ".github");
}

// How an error shows a path of "d" directories below `prefix`: its first 240 bytes.
std::string deep_shown(const std::string& prefix) {
  std::string path;
  while (path.size() < 240 - prefix.size()) path += "d/";
  return path.substr(0, 240 - prefix.size());
}

TEST(RepoFiles, WhatGitWouldOpenIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string error;  // empty: accepted
  } cases[] = {
      {"a plain tree", [](const fs::path&) {}, ""},
      {"alternates a pipe", [](const fs::path& r) { fifo(r / ".git/objects/info/alternates"); },
       "\".git/objects/info/alternates\" is a named pipe"},
      {"alternates a file", [](const fs::path& r) { file(r / ".git/objects/info/alternates", "/elsewhere\n"); },
       ".git/objects/info/alternates names objects or refs outside the repository"},
      {"commondir", [](const fs::path& r) { file(r / ".git/commondir", "/elsewhere\n"); },
       ".git/commondir names objects or refs outside the repository"},
      {"index a pipe", [](const fs::path& r) { fs::remove(r / ".git/index"); fifo(r / ".git/index"); },
       "\".git/index\" is a named pipe"},
      {"config a link", [](const fs::path& r) { fs::remove(r / ".git/config"); fs::create_symlink("/dev/zero", r / ".git/config"); },
       "\".git/config\" is a symbolic link"},
      {"a ref a link", [](const fs::path& r) { fs::create_symlink("/elsewhere", r / ".git/refs/heads/x"); },
       "\".git/refs/heads/x\" is a symbolic link"},
      {".gitignore a pipe", [](const fs::path& r) { fs::remove(r / ".gitignore"); fifo(r / ".gitignore"); },
       "\".gitignore\" is a named pipe"},
      {"deep .gitattributes a pipe", [](const fs::path& r) { fifo(r / "src/deep/.gitattributes"); },
       "\"src/deep/.gitattributes\" is a named pipe"},
      {"nested repository's HEAD a pipe", [](const fs::path& r) { fifo(r / "other/.git/HEAD"); },
       "\"other/.git/HEAD\" is a named pipe"},
      {"nested .git a link", [](const fs::path& r) { fs::create_symlink("/elsewhere", r / "other/.git"); },
       "\"other/.git\" is a symbolic link"},
      {".git a file", [](const fs::path& r) { fs::remove_all(r / ".git"); file(r / ".git", "gitdir: /elsewhere\n"); },
       "\".git\" is not a directory"},
      // Links git never follows in a work tree: committed, they cost nothing.
      {"links git does not follow",
       [](const fs::path& r) {
         fs::remove(r / ".gitignore");
         fs::create_symlink("/dev/zero", r / ".gitignore");
         fs::create_symlink("../elsewhere", r / "src/deep/.gitattributes");
         fs::create_symlink("/etc/passwd", r / ".mailmap");
       },
       ""},
      {".mailmap a pipe", [](const fs::path& r) { fifo(r / ".mailmap"); }, "\".mailmap\" is a named pipe"},
      {".gitmodules a link", [](const fs::path& r) { fs::create_symlink("/elsewhere", r / "src/.gitmodules"); },
       "\"src/.gitmodules\" is a symbolic link"},
      {"deeper than any walk goes", [](const fs::path& r) { testing::make_nested_dirs(r / "n", kMaxTreeDepth); },
       fmt::format("\"n/{}...\" is nested deeper than {} directories", deep_shown("n/"), kMaxTreeDepth)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    fs::path root = dir / "ws";
    plain_tree(root);
    fs::create_directories(root / "other");
    fs::create_directories(root / "src/deep");
    c.plant(root);
    auto checked = check_work_tree_files(root);
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error);
  }
}

TEST(RepoFiles, BareRepositoryHoldsOnlyDirectoriesAndFiles) {
  testing::TempDir dir;
  fs::path pool = dir / "pool";
  for (const char* name : {"HEAD", "config", "refs/heads/host/main", "objects/pack/p.pack"}) file(pool / name);
  EXPECT_TRUE(check_repository_files(pool));
  // A socket where git reads the packed refs.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string at = (pool / "packed-refs").native();
  ASSERT_LT(at.size(), sizeof addr.sun_path);
  at.copy(addr.sun_path, at.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto checked = check_repository_files(pool);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "\"packed-refs\" is a socket");
  fs::remove(pool / "packed-refs");

  // A walk into a tree deeper than any walk goes ends with a clear error, not a crash.
  testing::make_nested_dirs(pool / "refs/heads/n", kMaxTreeDepth);
  checked = check_repository_files(pool);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(),
            fmt::format("\"refs/heads/n/{}...\" is nested deeper than {} directories", deep_shown("refs/heads/n/"),
                        kMaxTreeDepth));
}

}  // namespace
}  // namespace retort
