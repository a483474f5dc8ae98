/*
 * Returns build paths compiled in as macros, makes scratch directories through retort::TempDir,
 * and writes, reads and deeply nests files for tests.
 */
#include "test_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace retort::testing {

std::string binary_path() { return RETORT_BINARY; }

std::string binary_path_for_others() {
  // The lambda runs on the first call only; later calls return the cached string.
  static const std::string path = [] {
    const std::filesystem::path built = RETORT_BINARY;
    bool reachable = true;
    // Walks from the binary's directory up to, but not including, the root, and requires each one
    // to exist with others' search bit set. A single failure, such as a 0700 home, leads to the
    // copy below.
    for (auto dir = built.parent_path(); reachable && dir != dir.root_path(); dir = dir.parent_path()) {
      struct stat st;
      reachable = ::stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IXOTH);
    }
    if (reachable) return built.native();
    // Lives as long as the test process; every test binary is its own process.
    static const TempDir copy;
    ::chmod(copy.path().c_str(), 0755);
    const auto to = copy / built.filename().native();
    std::filesystem::copy_file(built, to);
    ::chmod(to.c_str(), 0755);
    return to.native();
  }();
  return path;
}
std::filesystem::path source_dir() { return RETORT_SOURCE_DIR; }
std::filesystem::path support_dir() { return RETORT_TEST_SUPPORT_DIR; }

namespace {

retort::TempDir make_temp_dir() {
  auto dir = retort::TempDir::create("retort-test-");
  if (!dir) throw std::runtime_error("mkdtemp failed");
  return std::move(*dir);
}

}  // namespace

TempDir::TempDir() : dir_(make_temp_dir()) {}

void write_file(const std::filesystem::path& path, const std::string& content, unsigned mode) {
  // chmod runs after the stream closes, so the file ends with the requested mode whatever the
  // umask is. An existing file is truncated.
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(path.c_str(), mode);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void make_nested_dirs(const std::filesystem::path& root, int depth) {
  std::filesystem::create_directories(root);
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw std::runtime_error("open " + root.native());
  // Each level is opened relative to the previous descriptor, so no full path is ever built and
  // path length limits never apply. A depth of 0 only creates root.
  for (int i = 0; i < depth; ++i) {
    UniqueFd file(::openat(dir.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!file || ::mkdirat(dir.get(), "d", 0755) != 0) throw std::runtime_error("nest below " + root.native());
    dir = UniqueFd(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw std::runtime_error("open a nested directory below " + root.native());
  }
}

}  // namespace retort::testing
