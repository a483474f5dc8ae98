// Runs a test body inside a network namespace of its own, so that nothing it
// does with `ip`, `nft` or `iptables` can reach the host's own network.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace retort::testing {

// Forks; the child leaves the host's network namespace for a new, empty one
// (unshare(CLONE_NEWNET)), runs `body` and exits. The child's assertion failures
// are printed by the child and fail the calling test. The calling test is skipped
// when the process is not root or cannot make a namespace. Everything the body
// makes in the namespace vanishes with it.
void run_in_private_netns(const std::function<void()>& body);

// Runs a command of the test's own (`ip`, `curl`, ...), program first, and gives
// its output; a failure to start it fails the test.
Output run_tool(std::vector<std::string> args);

}  // namespace retort::testing
