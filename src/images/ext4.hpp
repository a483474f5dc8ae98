// ext4 file systems built from a directory tree with mkfs.ext4, for root file
// systems and workspace disks alike, the check that a file is one, and what
// the program made in a workspace disk, recorded before a guest writes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/process.hpp"

namespace retort {

// mkfs.ext4 filling the open image file `image_fd` (`mib` MiB, 4 KiB blocks)
// with the tree at `tree`: it reaches the image through its own descriptor 3,
// never through a path someone else could swap. It reads the tree with the ids
// the command is given.
Command mkfs_tree_command(const std::filesystem::path& tree, int image_fd, std::uint32_t mib);

// What an ext4 superblock counts. Read from a disk a guest has written, every
// figure is the guest's claim.
struct Ext4Counts {
  std::uint64_t inodes = 0;      // made, used or not
  std::uint64_t blocks = 0;
  std::uint64_t block_size = 0;
  std::uint64_t free_blocks = 0;
  // The journal holds writes not yet in place: the file system was not
  // unmounted, and a reader that does not replay the journal misses them.
  bool needs_recovery = false;
  // The file system recorded errors of its own (its error state, a count).
  bool has_errors = false;
};

// The counts of the superblock of the file system in `fd`; nullopt when it
// holds none this program reads (no magic, a block size beyond 64 KiB, more
// free blocks than blocks).
std::optional<Ext4Counts> read_ext4_counts(int fd);

// What `counts` says of how the file system was left, when not whole: not
// unmounted (its journal holds writes not yet in place), errors recorded, or
// both, as one sentence naming the workspace disk; nullopt when neither.
std::optional<std::string> ext4_left_unclean(const Ext4Counts& counts);

// Keeps beside `image` ("<image>.made") the inode and block counts of the
// file system this program has just made in it, before any guest has written
// it: what a guest later claims is measured against them.
Result<void> record_made_ext4(const std::filesystem::path& image);

// What `record_made_ext4` kept for `image` (inodes, blocks and block size; no
// free count); nullopt when nothing was kept. An error when the record cannot
// be read.
Result<std::optional<Ext4Counts>> made_ext4(const std::filesystem::path& image);

// True when `path` carries the ext4 superblock magic (0xEF53 at offset 1080).
bool is_valid_ext4(const std::filesystem::path& path);
// The same test on an open file.
bool has_ext4_magic(int fd);

}  // namespace retort
