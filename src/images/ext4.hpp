// ext4 file systems built from a directory tree with mkfs.ext4, for root file
// systems and workspace disks alike, and the check that a file is one.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/process.hpp"

namespace retort {

// mkfs.ext4 filling the open image file `image_fd` (`mib` MiB, 4 KiB blocks)
// with the tree at `tree`: it reaches the image through its own descriptor 3,
// never through a path someone else could swap. It reads the tree with the ids
// the command is given.
Command mkfs_tree_command(const std::filesystem::path& tree, int image_fd, std::uint32_t mib);

// True when `path` carries the ext4 superblock magic (0xEF53 at offset 1080).
bool is_valid_ext4(const std::filesystem::path& path);
// The same test on an open file.
bool has_ext4_magic(int fd);

}  // namespace retort
