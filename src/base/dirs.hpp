// The user's directories and the ways the program makes entries in them.
//
// Roots are computed from the environment on every call; computing one creates
// nothing. Environment values that are not valid UTF-8 count as unset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace retort {

// The value of environment variable `name` when it is set and valid UTF-8,
// even when empty.
std::optional<std::string> env_text(const char* name);

// `fallback`, lowered (never raised) by a positive decimal in environment
// variable `name`: how tests make a bound or a wait small enough to reach.
std::uint64_t env_lowered(const char* name, std::uint64_t fallback);

// XDG_DATA_HOME, else HOME (or "/tmp" without one) joined with ".local/share".
std::filesystem::path data_dir();

// XDG_CACHE_HOME, else HOME (or "/tmp" without one) joined with ".cache".
std::filesystem::path cache_dir();

// The system's temporary directory (TMPDIR when it names a directory), else "/tmp".
std::filesystem::path temp_dir();

// Creates `dir` and its missing parents; an existing directory is fine. The
// error is the operating system's, without context.
Result<void> create_dirs(const std::filesystem::path& dir);

// A name beside `target` ("<target>.tmp.<pid>.<n>") that no other process, and
// no other call in this one, uses at the same time: write it, then rename it over
// `target`.
std::filesystem::path temp_path_beside(const std::filesystem::path& target);

}  // namespace retort
