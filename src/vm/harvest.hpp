// Reading a run's results out of a workspace disk image, which the guest agent
// wrote and nobody vouches for, without mounting it.
//
// `debugfs_rdump` copies one tree out of the image into a fresh private
// directory; `sanitize_extracted_tree` removes links and special files from the
// copy and clears set-id bits, never following a link; `hardened_fetch` fetches a
// copied repository into the session's pool with a git that runs no hooks, no
// credential helper and no system or user configuration, and that, when this
// program is root, runs as the target user (ids and groups) rather than as root.
// `harvest_guest_results` does all of it for a finished sandboxed run, then
// copies the agent's history files.
//
// The asynchronous operations run their child processes one at a time and await
// each; the directory work is blocking and runs on the calling task's thread.
// The caller must make sure nothing writes the image any more (the VM has ended).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "core/branch_pool.hpp"
#include "core/target_user.hpp"

namespace retort {

// The error of reading results out of a workspace disk; `to_string()` is the
// user's message.
struct HarvestError {
  struct Io {
    std::string error;  // the operating-system error's text
  };
  struct Pool {
    BranchPoolError error;
  };
  struct GitFetch {
    std::string output;  // the fetch's error output
  };
  struct Debugfs {
    std::string what;  // what was being extracted
    std::string detail;
  };
  using Variant = std::variant<Io, Pool, GitFetch, Debugfs>;

  HarvestError() = default;
  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  HarvestError(V&& v) : value(std::forward<V>(v)) {}

  std::string to_string() const;

  Variant value;
};

// What a sandboxed run brings back out of the workspace disk, and where to.
// `fetch_user` is who git runs as when the program is root; the fetch refuses to
// run as root without one.
struct HarvestTarget {
  BranchPool pool;
  std::optional<std::string> output_branch;
  std::optional<std::filesystem::path> agent_history_dir;
  std::optional<UserIds> fetch_user;
};

// Copies `src_path` (absolute, inside the image) into the existing directory
// `dest_dir` with `debugfs -R "rdump ..."`. True when the copy now exists in
// `dest_dir` under the source's last component. As root, debugfs runs where
// `dest_dir` is the only place it can write; no file it writes may outgrow the
// image.
awaitable<Result<bool, HarvestError>> debugfs_rdump(const std::filesystem::path& image, std::string src_path,
                                                 const std::filesystem::path& dest_dir);

// Below `root` (a directory, not a link; itself left unchanged): removes every
// symbolic link, named pipe, socket and device node, and clears the set-user-id
// and set-group-id bits of directories and regular files. Never follows a link.
// The first failure ends the walk.
Result<void> sanitize_extracted_tree(const std::filesystem::path& root);

// The arguments of the hardened `git fetch` of `source`'s HEAD into
// `refs/heads/runs/<run id>` and, when given, `refs/heads/<output branch>`.
std::vector<std::string> hardened_fetch_args(const std::filesystem::path& source, std::string_view run_id,
                                             const std::optional<std::string>& output_branch);

// Checks the pool refs (`ensure_run_refs_free`), then runs the hardened fetch in
// the pool. As root, git runs with `fetch_user`'s ids and groups; a root process
// without one refuses to fetch.
awaitable<Result<void, HarvestError>> hardened_fetch(const BranchPool& pool, std::filesystem::path source,
                                                   std::string run_id, std::optional<std::string> output_branch,
                                                   std::optional<UserIds> fetch_user);

// Copies "/.git" out of the image into a private temporary directory, sanitises
// it and fetches it into the pool; the temporary directory is always removed.
awaitable<Result<void, HarvestError>> fetch_run_result(const std::filesystem::path& image, const BranchPool& pool,
                                                     std::string run_id, std::optional<std::string> output_branch,
                                                     std::optional<UserIds> fetch_user);

// The run's result fetch into the pool (nothing is fetched when the image holds
// no "/.git": the guest made no repository or removed it), then, with an
// agent-history directory, the adapter's history paths copied out of the image
// into it. The error's message is the text to show.
awaitable<Result<void>> harvest_guest_results(const std::filesystem::path& image, const BranchPool& pool,
                                              std::string run_id, std::string adapter,
                                              std::optional<std::string> output_branch,
                                              std::optional<std::filesystem::path> agent_history_dir,
                                              std::optional<UserIds> fetch_user);

}  // namespace retort

template <>
struct fmt::formatter<retort::HarvestError> : retort::DisplayFormatter<retort::HarvestError> {};
