// The "run_warning"s a run in a session gives about what its agent left in the
// workspace, the same on the host and in a microVM.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/encoder.hpp"

namespace retort {

// The workspace holds no repository: nothing could be committed.
Result<void> warn_no_git_in_workspace(Encoder& encoder);

// `count` paths were left uncommitted; `paths` are the first of them.
Result<void> warn_uncommitted_changes(Encoder& encoder, std::uint64_t count, const std::vector<std::string>& paths);

// HEAD is where the agent started: nothing goes into the pool.
Result<void> warn_no_commits(Encoder& encoder);

// A stop came after the agent ended: what the run could do without (the
// history copy, the list of uncommitted paths) may be cut short; the agent's
// commits, when it made any, reached the pool as `run_branch`.
Result<void> warn_stopped_after_agent(Encoder& encoder, const std::optional<std::string>& run_branch);

}  // namespace retort
