// The per-user guest-image caches and the guest kernel every microVM boots.
//
// `ensure_kernel` gives the path of an uncompressed x86-64 kernel image: the
// `RETORT_KERNEL` override when it is set, else the cached download, whose
// SHA-256 is checked on every call and which is downloaded again when it is
// missing or damaged. A download is written under a name unique to the process
// and the call, verified, and only then renamed into place, so concurrent runs
// never see a half-written kernel.
//
// Cache paths are computed from the environment on every call and nothing is
// created by computing them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace retort {

inline constexpr std::string_view KERNEL_VERSION = "6.1.155";
inline constexpr std::string_view KERNEL_URL =
    "https://s3.amazonaws.com/spec.ccfc.min/firecracker-ci/v1.15/x86_64/vmlinux-6.1.155";
inline constexpr std::string_view KERNEL_SHA256 =
    "e20e46d0c36c55c0d1014eb20576171b3f3d922260d9f792017aeff53af3d4f2";

std::filesystem::path kernel_cache_dir();  // <cache dir>/retort/kernel

// The guest kernel for this user: `RETORT_KERNEL` when set, non-empty and valid
// UTF-8, else the verified cached download of KERNEL_URL. Runs on the caller's
// task; the hashing and the download run on blocking threads.
awaitable<Result<std::filesystem::path>> ensure_kernel();

// The work of `ensure_kernel` with every input given: the override, the cache
// directory, the download URL, the expected SHA-256 (hexadecimal, any letter
// case) and the kernel version that names the cached file.
awaitable<Result<std::filesystem::path>> acquire_kernel(std::optional<std::string> override_path,
                                                        std::filesystem::path cache_dir, std::string url,
                                                        std::string expected_sha256, std::string version);

}  // namespace retort
