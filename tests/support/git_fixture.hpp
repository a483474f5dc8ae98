// Real git repositories for tests: a bare pool and work repositories with
// commits, made by running git itself.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace retort::testing {

// The ids a fixture's git runs with, when not the test's own (needs root).
struct GitUser {
  uid_t uid;
  gid_t gid;
};

// Runs git in `dir` and returns its standard output with the trailing newline
// removed; a failing git fails the current test (and returns "").
std::string git(const std::filesystem::path& dir, std::vector<std::string> args,
                std::optional<GitUser> as = std::nullopt);

// A bare repository at `path`, as session open makes a pool.
void init_bare(const std::filesystem::path& path);

// A work repository at `path` on branch "main" with one commit holding `file`;
// returns that commit's id.
std::string init_repo_with_commit(const std::filesystem::path& path, const std::string& file = "README",
                                  const std::string& content = "hello\n");

}  // namespace retort::testing
