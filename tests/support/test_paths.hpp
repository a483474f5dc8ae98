// Paths the tests need: the built binary, the source tree, and scratch directories.
#pragma once

#include <filesystem>
#include <string>

#include "base/file_tree.hpp"

namespace retort::testing {

// The built `retort-core` executable.
std::string binary_path();
// The same program at a path every user can reach: the build's own path when
// each directory above it lets others through, else a copy in a temporary
// directory of the test's (a clone under a home of mode 0700, say).
std::string binary_path_for_others();
// The project's source directory and tests/support directory.
std::filesystem::path source_dir();
std::filesystem::path support_dir();

// A fresh directory under the system temporary directory, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return path() / name; }

 private:
  retort::TempDir dir_;
};

// Writes `content` to `path` (creating parent directories), with `mode`.
void write_file(const std::filesystem::path& path, const std::string& content, unsigned mode = 0644);
std::string read_file(const std::filesystem::path& path);

// A chain of `depth` directories "d" below `root` (made first), each holding
// an empty file "f"; made through descriptors, as an agent could, whatever
// the whole path's length.
void make_nested_dirs(const std::filesystem::path& root, int depth);

}  // namespace retort::testing
