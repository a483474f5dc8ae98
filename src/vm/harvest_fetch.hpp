// The fetch of a repository that someone else wrote (a guest's copy, an
// agent's workspace) into the session's pool, with a git that runs no hooks,
// no credential helper, no configuration of the system or the user, nothing
// the repository's configuration names, and that reads that repository alone:
// upload-pack takes the path as given (`--strict`), never a `.git` inside it.
// When this program is root, git runs as the target user (ids and groups).
// Each git is bounded in time and ends with the harvest's stop.
//
// The copy's preparation (`prepare_copy`, `copy_config`) makes a guest's
// repository, copied out of its disk, safe to fetch from.
//
// Threading: any task; the blocking work runs on blocking threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/user_ids.hpp"
#include "core/branch_pool.hpp"
#include "vm/harvest_child.hpp"
#include "vm/harvest_error.hpp"

namespace retort {

// The arguments of the hardened `git fetch` of `source`'s HEAD into
// `refs/heads/runs/<run id>` and, when given, `refs/heads/<output branch>`.
std::vector<std::string> hardened_fetch_args(const std::filesystem::path& source, std::string_view run_id,
                                             const std::optional<std::string>& output_branch);

// Checks the output branch's name and that `runs/<run id>` is free, then runs
// the hardened fetch of the run's branch, then makes the output branch from it
// where none exists (another run's output branch of the same name fails the
// fetch with the commits kept as `runs/<run id>`). The fetch runs in
// the pool, in an environment built from nothing: the program's PATH, the
// user's HOME, no system or global configuration, no lazy fetch, no prompt, and
// no protocol but local files. As root, git runs with `fetch_user`'s ids and
// groups; a root process without one refuses to fetch.
awaitable<Result<void, HarvestError>> hardened_fetch(const BranchPool& pool, std::filesystem::path source,
                                                   std::string run_id, std::optional<std::string> output_branch,
                                                   std::optional<UserIds> fetch_user,
                                                   HarvestContext ctx = HarvestContext());

// The pool as the fetch's user sees it: the ref checks run with the same ids as
// the fetch, since git run as root refuses a pool that the user owns.
BranchPool pool_for_user(const BranchPool& pool, const std::optional<UserIds>& fetch_user);

// Why a copied repository cannot be fetched from, in the user's words.
struct CopyRefusal {
  std::string detail;
};

// Makes the copy at `git_dir` harmless to fetch from, with the caller's ids
// (its owner's): no links or special files, nothing that points git at other
// repositories, no packs marked as lent by a promisor. A `.git` anywhere
// inside it, which would name another repository, refuses the copy. Blocking.
Result<std::optional<CopyRefusal>> prepare_copy(const std::filesystem::path& git_dir);

// The configuration the copy at `git_dir` is fetched with: its repository
// format and nothing else. Read by git (without includes), as `reader`.
awaitable<Result<std::string, HarvestError>> kept_config(const std::filesystem::path& git_dir,
                                                       std::optional<UserIds> reader, HarvestContext ctx);

// Refuses the copy at `git_dir` when it holds an object larger than
// `max_bytes`: the data its disk held, which no object the guest truly wrote
// can outgrow, while a few bytes of deltas can describe gigabytes for the
// fetch to inflate into the pool. Sizes are read by git, as `reader`.
awaitable<Result<void, HarvestError>> objects_within(const std::filesystem::path& git_dir,
                                                     std::optional<UserIds> reader, std::uint64_t max_bytes,
                                                     HarvestContext ctx);

// Replaces the copy's `config` (and any `config.worktree`) with `config`, with
// the caller's ids. Blocking.
Result<void> replace_config(const std::filesystem::path& git_dir, const std::string& config);

}  // namespace retort
