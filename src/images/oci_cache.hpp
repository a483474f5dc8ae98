// Digest-pinned OCI images turned into cached ext4 root filesystems.
//
// `resolve_rootfs` parses a reference ("registry/repository@sha256:<hex>"), and
// when the cache holds no valid ext4 image for its digest, pulls the image from
// its registry (OCI distribution API v2, Bearer-token challenges, manifest
// lists), applies its layers in order in a temporary directory, and builds
// `<rootfs cache>/<hex>.ext4` with `mkfs.ext4` under a temporary name published
// by a rename.
//
// Everything downloaded is verified before use: the top-level manifest against
// the pinned digest, a manifest chosen from a list against the digest the list
// gives, and every layer blob against its descriptor's digest and size. Blobs
// stream to an unnamed temporary file, so memory stays bounded whatever the size
// of a layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"

namespace retort {

// mkfs.ext4 filling the open image file `image_fd` (`mib` MiB, 4 KiB blocks)
// with the tree at `tree`: it reaches the image through its own descriptor 3,
// never through a path someone else could swap. It reads the tree with the ids
// the command is given.
Command mkfs_tree_command(const std::filesystem::path& tree, int image_fd, std::uint32_t mib);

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

// The registry of references that name none.
inline constexpr std::string_view DEFAULT_REGISTRY = "registry-1.docker.io";

struct ImageRef {
  std::string registry;    // host with optional ":port", as written
  std::string repository;  // path between the registry and the '@', as written
  std::string digest;      // "sha256:" and 64 lower-case hexadecimal digits
};

// Splits a digest-pinned reference. Hexadecimal digits written in upper case are
// kept in lower case, so the digest check and the cache name agree.
Result<ImageRef> parse_image_ref(std::string_view reference);

// "http" for "localhost" and "127.0.0.1" (with any port), "https" otherwise.
std::string registry_scheme(std::string_view registry);

struct BearerChallenge {
  std::string realm;
  std::string service;  // empty when the challenge names none
};

// The value of the quoted parameter `key` in a WWW-Authenticate header.
Result<std::string> www_authenticate_param(std::string_view header, std::string_view key);
// The realm (required) and service (optional) of a WWW-Authenticate header.
Result<BearerChallenge> parse_www_authenticate(std::string_view header);

// The body of an accepted manifest response, and its computed digest
// ("sha256:<hex>"); fails when the body is not valid UTF-8.
struct ManifestBody {
  std::string text;
  std::string digest;
};
Result<ManifestBody> read_manifest(std::string body);

// Pulls the image `ref` names and applies its layers, in manifest order, onto the
// existing directory `dest`. Runs its network and file work on a blocking thread;
// layers applied before a failure stay in `dest`.
awaitable<Result<void>> pull_and_flatten(const ImageRef& ref, const std::filesystem::path& dest);

// True when `path` carries the ext4 superblock magic (0xEF53 at offset 1080).
bool is_valid_ext4(const std::filesystem::path& path);
// The same test on an open file.
bool has_ext4_magic(int fd);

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
