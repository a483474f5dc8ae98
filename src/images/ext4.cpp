/*
 * Builds the mkfs.ext4 command that fills a workspace image from a directory tree, and reads
 * counts and health flags from an image's ext4 superblock. record_made_ext4 stores a made image's
 * inode count, block count and block size in a file beside it. made_ext4 reads them back.
 */
#include "images/ext4.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "base/atomic_file.hpp"
#include "base/unique_fd.hpp"

namespace retort {
namespace fs = std::filesystem;

Command mkfs_tree_command(const fs::path& tree, int image_fd, std::uint32_t mib) {
  // -F lets mkfs.ext4 write to a regular file, -d copies tree into it and -b sets 4096-byte
  // blocks. The image is reached through the child's descriptor 3, and a mib of 512 becomes the
  // size argument 512M.
  Command mkfs("mkfs.ext4", {"-F", "-d", tree.string(), "-b", "4096", "/proc/self/fd/3", fmt::format("{}M", mib)});
  mkfs.pass_fd = image_fd;
  // Standard output carries only the program's results.
  mkfs.in = Stdio::Null;
  mkfs.out = Stdio::Stderr;
  return mkfs;
}

std::optional<Ext4Counts> read_ext4_counts(int fd) {
  unsigned char sb[1024];
  ssize_t n;
  do {
    // The superblock is the 1024 bytes at offset 1024; a short read or an error gives nullopt.
    n = ::pread(fd, sb, sizeof sb, 1024);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof sb)) return std::nullopt;
  // Little-endian, widened to 64 bits so a value can be shifted up as a high half.
  auto u32 = [&](size_t at) {
    return std::uint64_t{sb[at]} | std::uint64_t{sb[at + 1]} << 8 | std::uint64_t{sb[at + 2]} << 16 |
           std::uint64_t{sb[at + 3]} << 24;
  };
  if ((u32(0x38) & 0xFFFF) != 0xEF53) return std::nullopt;
  const bool wide = (u32(0x60) & 0x80) != 0;  // 64-bit block numbers
  Ext4Counts counts;
  counts.inodes = u32(0x00);
  counts.blocks = u32(0x04) | (wide ? u32(0x150) << 32 : 0);
  counts.free_blocks = u32(0x0C) | (wide ? u32(0x158) << 32 : 0);
  const std::uint64_t log_size = u32(0x18);
  // The block size is 1024 shifted by the stored logarithm, so 2 gives 4096. Values above 6 are
  // rejected, as are more free blocks than blocks.
  if (log_size > 6 || counts.free_blocks > counts.blocks) return std::nullopt;
  counts.block_size = std::uint64_t{1024} << log_size;
  counts.needs_recovery = (u32(0x60) & 0x4) != 0;
  counts.has_errors = (u32(0x38) >> 16 & 0x2) != 0 || u32(0x194) != 0;  // s_state's error bit, s_error_count
  return counts;
}

std::optional<std::string> ext4_left_unclean(const Ext4Counts& counts) {
  std::string what;
  if (counts.needs_recovery)
    what = "workspace disk was not unmounted: its journal holds writes not yet in place (the VM ended before the "
           "guest's power-off)";
  if (counts.has_errors) {
    // When both flags are set, the two messages are joined by "; ".
    what += what.empty() ? "workspace disk's file system" : "; its file system";
    what += " recorded errors (a write the disk refused, or a damaged file system)";
  }
  if (what.empty()) return std::nullopt;
  return what;
}

namespace {

// disk.img is recorded in disk.img.made.
fs::path made_record_path(const fs::path& image) { return image.native() + ".made"; }

}  // namespace

Result<void> record_made_ext4(const fs::path& image) {
  UniqueFd fd(::open(image.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(last_os_error("open workspace image"));
  auto counts = read_ext4_counts(fd.get());
  if (!counts) return fail("no ext4 file system in the workspace image");
  const std::string record = fmt::format("{} {} {}\n", counts->inodes, counts->blocks, counts->block_size);
  if (auto written = replace_file(made_record_path(image), record, 0600); !written) {
    return fail(std::move(written).error().context("record workspace image"));
  }
  return {};
}

Result<std::optional<Ext4Counts>> made_ext4(const fs::path& image) {
  auto text = read_file(made_record_path(image), 256);
  if (!text) {
    // A missing record is not an error: it gives nullopt.
    if (text.error() == ENOENT) return std::optional<Ext4Counts>();
    return fail(os_error(text.error(), "read the record of the workspace image"));
  }
  std::istringstream fields(*text);
  Ext4Counts counts;
  // Only these three fields are filled; the other counts keep their defaults.
  if (!(fields >> counts.inodes >> counts.blocks >> counts.block_size)) {
    return fail("unreadable record of the workspace image");
  }
  return std::optional<Ext4Counts>(counts);
}

bool is_valid_ext4(const fs::path& path) {
  // Unlike record_made_ext4, this open follows links; any open failure gives false.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && has_ext4_magic(fd.get());
}

bool has_ext4_magic(int fd) {
  unsigned char magic[2];
  ssize_t n;
  do {
    // Offset 1080 is 1024 + 0x38, the same two bytes that read_ext4_counts compares.
    n = ::pread(fd, magic, sizeof magic, 1080);
  } while (n < 0 && errno == EINTR);
  return n == 2 && (magic[0] | (magic[1] << 8)) == 0xEF53;
}

}  // namespace retort
