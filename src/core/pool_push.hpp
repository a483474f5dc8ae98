// The push of pool branches back to the host repository at session close: all
// of them or none, each a fast-forward of the host branch unless its pair says
// "force".
//
// Every git command is awaited on the calling task, one after the other; git's
// output is captured and appears only inside error texts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "core/branch_pool.hpp"

namespace retort {

// Checks the pushable pairs (`pushable_pairs`) and pushes them to `host_repo`
// in one atomic push, each host branch leased at the commit the check saw: a
// host branch that moved meanwhile fails the whole push, forced pairs too. Validation refs fetched into the pool for the checks are
// dropped again before it returns, whatever the outcome.
awaitable<Result<void, BranchPoolError>> atomic_push(const BranchPool& pool, const std::filesystem::path& host_repo,
                                                     const std::vector<PairSpec>& pairs);

// Resolves each pair's pool and host commits, fetches each existing host branch
// into `refs/retort-validate/<index>` (appending the names to
// `validation_refs`), then checks that every pair without force is a
// fast-forward. The result is each pair's host commit as checked (nullopt for a
// host branch that did not exist), the lease the push then holds them to.
awaitable<Result<std::vector<std::optional<std::string>>, BranchPoolError>> plan_push(
    const BranchPool& pool, const std::string& host_repo, const std::vector<const PairSpec*>& pairs,
    std::vector<std::string>& validation_refs);

// The commit id of `full_ref` in the pool.
awaitable<Result<std::string, BranchPoolError>> resolve_pool_branch(const BranchPool& pool,
                                                                    const std::string& full_ref);
// The commit id of `full_ref` in the host repository; nullopt when it has none.
awaitable<Result<std::optional<std::string>, BranchPoolError>> ls_remote_branch(const std::string& host_repo,
                                                                               const std::string& full_ref);
// True when `ancestor` is an ancestor of `descendant` in the pool; any failing
// git counts as no.
awaitable<Result<bool, BranchPoolError>> is_ancestor(const BranchPool& pool, const std::string& ancestor,
                                                     const std::string& descendant);

}  // namespace retort
