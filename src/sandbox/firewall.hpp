// The host firewall probe: before a sandboxed run sets anything up, reads the
// host's iptables rules through the privileged-network worker and tells whether
// they would cut the guest off from the proxy and DNS filter on the host's
// link-local address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "sandbox/privileged_net.hpp"

namespace retort {

// The fatal message for the caller to print (it has no final newline) when the
// host's INPUT chain blocks 169.254.0.0/16 and `manage_firewall` is false;
// nullopt otherwise. Never fails: a rule listing that cannot be had is reported
// as one "[firewall] WARNING: ..." line on standard error; a host without
// iptables passes silently. Runs on the runtime; `privnet` must outlive the call.
awaitable<std::optional<std::string>> probe_host_firewall(const PrivNetHandle& privnet, bool manage_firewall);

// True when the `iptables -S` text has an INPUT policy other than ACCEPT and no
// ACCEPT rule whose source covers 169.254.0.0/16. Malformed lines do not count.
bool iptables_blocks_link_local(std::string_view rules);

}  // namespace retort
