#include "base/file_tree.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "test_paths.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Removal never reaches through a link: what a link names stays, whether the
// link is the root itself or lies inside the tree; read-only directories do not
// stop it; an absent root is no error.
TEST(FileTree, RemoveTreeKeepsWhatLinksName) {
  testing::TempDir tmp;
  const fs::path outside = tmp / "outside";
  write_file(outside / "keep", "precious");

  struct Case {
    std::string name;
    void (*plant)(const fs::path& root, const fs::path& outside);
  };
  const Case cases[] = {
      {"absent", [](const fs::path&, const fs::path&) {}},
      {"root is a link to a directory",
       [](const fs::path& root, const fs::path& outside) { fs::create_directory_symlink(outside, root); }},
      {"links inside, read-only directories",
       [](const fs::path& root, const fs::path& outside) {
         write_file(root / "a" / "b" / "file", "x");
         fs::create_directory_symlink(outside, root / "a" / "to-outside");
         fs::create_symlink(outside / "keep", root / "a" / "b" / "to-file");
         ::chmod((root / "a" / "b").c_str(), 0500);
         ::chmod((root / "a").c_str(), 0500);
         ::chmod(root.c_str(), 0500);
       }},
  };
  for (const auto& c : cases) {
    const fs::path root = tmp / "tree";
    c.plant(root, outside);
    auto removed = remove_tree(root);
    EXPECT_TRUE(removed.ok()) << c.name << ": " << (removed.ok() ? "" : removed.error().chain_text());
    EXPECT_FALSE(fs::exists(fs::symlink_status(root))) << c.name;
    EXPECT_EQ(testing::read_file(outside / "keep"), "precious") << c.name;
  }
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The walk never recurses and holds few descriptors, whatever the depth; a
// tree past a bound is refused with the path and the bound, and a cut ends it.
TEST(FileTree, WalkStaysWithinItsBounds) {
  testing::TempDir tmp;
  testing::make_nested_dirs(tmp / "deep", kMaxTreeDepth + 1);
  testing::make_nested_dirs(tmp / "small", 3);
  fs::create_directories(tmp / "one/d");
  auto cut = std::make_shared<CutOff>();
  cut->cut();
  // Errors show the start of a long path.
  std::string shown;
  for (int i = 0; i < 120; ++i) shown += "d/";
  struct Case {
    std::string name;
    fs::path root;
    TreeBounds bounds;
    std::string error;  // empty: walked whole
  } cases[] = {
      {"as deep as the bound", tmp / "deep", TreeBounds{kMaxTreeDepth + 1, kMaxTreeEntries, nullptr}, ""},
      {"deeper than the bound", tmp / "deep", TreeBounds{},
       fmt::format("\"{}...\" is nested deeper than {} directories", shown, kMaxTreeDepth)},
      {"more entries than the bound", tmp / "small", TreeBounds{kMaxTreeDepth, 4, nullptr},
       "\"d/d/\" takes the tree past 4 entries"},
      {"cut off", tmp / "one", TreeBounds{kMaxTreeDepth, kMaxTreeEntries, cut}, "stopped at \"d\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = open_dir_nofollow(c.root);
    ASSERT_TRUE(fd);
    const int before = open_descriptors();
    int most = 0;
    std::uint64_t files = 0;
    std::uint64_t seen = 0;
    TreeVisit visit = [&](int, const char*, const struct stat& st) -> Result<void> {
      if (++seen % 61 == 0) most = std::max(most, open_descriptors() - before);
      if (S_ISREG(st.st_mode)) ++files;
      return {};
    };
    auto walked = walk_tree(fd->get(), c.bounds, visit, kNoLeave);
    EXPECT_EQ(walked ? "" : walked.error().message(), c.error);
    EXPECT_LT(most, 256);
    if (c.error.empty()) {
      EXPECT_EQ(files, static_cast<std::uint64_t>(kMaxTreeDepth + 1));
    }
  }
}

// Removal takes a tree of any depth, with few descriptors; a cut stops it.
TEST(FileTree, RemoveTreeOfAnyDepth) {
  testing::TempDir tmp;
  testing::make_nested_dirs(tmp / "deep", kMaxTreeDepth + 5);
  auto removed = remove_tree(tmp / "deep");
  EXPECT_TRUE(removed.ok()) << removed.error().chain_text();
  EXPECT_FALSE(fs::exists(tmp / "deep"));

  // A cut leaves a removal a moment: a small tree still goes, a large one stays in part.
  testing::make_nested_dirs(tmp / "small", 4);
  testing::make_nested_dirs(tmp / "large", kMaxTreeDepth);
  auto cut = std::make_shared<CutOff>();
  cut->cut();
  EXPECT_TRUE(remove_tree(tmp / "small", cut));
  EXPECT_FALSE(fs::exists(tmp / "small"));
  TreeVisit slow = [](int, const char*, const struct stat&) -> Result<void> {
    ::usleep(1000);
    return {};
  };
  // The removal's own bound, walked slowly.
  auto fd = open_dir_nofollow(tmp / "large");
  ASSERT_TRUE(fd);
  auto stopped = walk_tree(fd->get(), TreeBounds{kMaxTreeDepth, kMaxTreeEntries, cut, kRemovalAfterCut}, slow, kNoLeave);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().os_code(), ECANCELED);
}

TEST(FileTree, TempDirIsPrivateAndGoesWithItsContents) {
  testing::TempDir scratch;
  const char* saved = std::getenv("TMPDIR");
  std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TMPDIR", scratch.path().c_str(), 1);
  fs::path made;
  {
    auto dir = TempDir::create("probe-");
    ASSERT_TRUE(dir.ok());
    made = dir->path();
    EXPECT_EQ(made.parent_path(), scratch.path());
    EXPECT_EQ(made.filename().string().rfind("probe-", 0), 0u);
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
    write_file(made / "sub" / "file", "x");
    ::chmod((made / "sub").c_str(), 0500);
  }
  if (before) ::setenv("TMPDIR", before->c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_FALSE(fs::exists(made));
}

}  // namespace
}  // namespace retort
