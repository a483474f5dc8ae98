// The "run_warning"s a run in a session gives about what its agent left in the
// workspace, the same on the host and in a microVM.
#pragma once

#include <cstdint>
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

}  // namespace retort
