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

// A host elsewhere, for a test already in a namespace of its own: a further
// network namespace behind a point-to-point veth pair, `address` on its far
// end and 192.0.2.1 on this one, a /32 route each way. Unlike an address on
// this namespace's own devices, it is not one of "this host's" addresses.
class RemoteHost {
 public:
  explicit RemoteHost(const std::string& address);
  ~RemoteHost();
  RemoteHost(const RemoteHost&) = delete;
  RemoteHost& operator=(const RemoteHost&) = delete;

  // `cmd` run inside the remote namespace.
  Command inside(Command cmd) const;

 private:
  Child holder_;  // keeps the namespace alive
};

// Runs a command of the test's own (`ip`, `curl`, ...), program first, and gives
// its output; a failure to start it fails the test.
Output run_tool(std::vector<std::string> args);

}  // namespace retort::testing
