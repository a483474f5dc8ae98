#include "images/ext4.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.hpp"

namespace retort {
namespace fs = std::filesystem;

Command mkfs_tree_command(const fs::path& tree, int image_fd, std::uint32_t mib) {
  Command mkfs("mkfs.ext4", {"-F", "-d", tree.string(), "-b", "4096", "/proc/self/fd/3", fmt::format("{}M", mib)});
  mkfs.pass_fd = image_fd;
  // Standard output carries only the program's results.
  mkfs.in = Stdio::Null;
  mkfs.out = Stdio::Stderr;
  return mkfs;
}

bool is_valid_ext4(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && has_ext4_magic(fd.get());
}

bool has_ext4_magic(int fd) {
  unsigned char magic[2];
  ssize_t n;
  do {
    n = ::pread(fd, magic, sizeof magic, 1080);
  } while (n < 0 && errno == EINTR);
  return n == 2 && (magic[0] | (magic[1] << 8)) == 0xEF53;
}

}  // namespace retort
