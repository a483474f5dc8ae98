// Digest-pinned OCI images turned into cached ext4 root filesystems.
//
// `resolve_rootfs` looks for a valid ext4 image of the reference's digest in
// the cache, and when there is none pulls the image (images/oci_pull.hpp) into
// a temporary directory and builds `<rootfs cache>/<hex>.ext4` with `mkfs.ext4`
// under a temporary name published by a rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "images/ext4.hpp"
#include "images/oci_pull.hpp"

namespace retort {

// Default guest images, set at build time (CMake cache variables RETORT_BASE_IMAGE,
// RETORT_PI_IMAGE and RETORT_CODEX_IMAGE); each must name an image the user can pull.
inline constexpr std::string_view BASE_IMAGE = RETORT_BASE_IMAGE;
inline constexpr std::string_view PI_IMAGE = RETORT_PI_IMAGE;
inline constexpr std::string_view CODEX_IMAGE = RETORT_CODEX_IMAGE;

// Whether `ref` is one of those defaults left at its shipped placeholder, which
// no registry serves.
constexpr bool is_placeholder_image(std::string_view ref) {
  return (RETORT_BASE_IMAGE_IS_PLACEHOLDER && ref == BASE_IMAGE) ||
         (RETORT_PI_IMAGE_IS_PLACEHOLDER && ref == PI_IMAGE) ||
         (RETORT_CODEX_IMAGE_IS_PLACEHOLDER && ref == CODEX_IMAGE);
}

// The `mkfs.ext4` size in MiB for content measured as `content_mib` by `du -sm`.
std::uint32_t rootfs_image_mib(std::uint32_t content_mib);

// Builds the ext4 image `entry` from the directory `tree` (`du`, then `mkfs.ext4`
// under a per-process temporary name, then a rename). The cache directory, the
// temporary image and the rename are the acting user's; `mkfs.ext4` runs with
// the program's ids and gets the image as an open file.
awaitable<Result<void>> build_rootfs_image(const std::filesystem::path& tree, const std::filesystem::path& entry);
// The same, in the cache directory `dir` already opened for the user (the one
// that holds `entry`).
awaitable<Result<void>> build_rootfs_image_at(const std::filesystem::path& tree, int dir,
                                              const std::filesystem::path& entry);

// <cache dir>/retort/rootfs, where the built root filesystems are kept.
std::filesystem::path rootfs_cache_dir();

// The cached ext4 root filesystem of the image `reference` names, pulled and
// built first when the cache has no valid one. Runs on the caller's task.
awaitable<Result<std::filesystem::path>> resolve_rootfs(std::string reference);

}  // namespace retort
