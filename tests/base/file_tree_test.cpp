#include "base/file_tree.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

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
