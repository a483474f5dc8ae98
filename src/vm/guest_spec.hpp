// The guest specification: the one JSON document that tells the guest init what
// to run and with which environment and network.
//
// The guest's environment is composed here from the run's own maps; nothing of
// the host's environment is copied in. The text carries the run's secrets in the
// clear: it goes only to `launch_vm`, which logs nothing of it but its length.
#pragma once

#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/run_spec.hpp"

namespace retort {

struct GuestNetwork {
  asio::ip::address_v4 host_ip;  // the guest's gateway, its DNS server and proxy host
  asio::ip::address_v4 guest_ip;
  std::uint8_t prefix_len = 30;
};

// Who the agent's commits name as their author and committer.
struct GitIdentity {
  std::string name;
  std::string email;
};

// The identity of an agent whose user has set none in git.
inline constexpr std::string_view kNeutralGitName = "retort agent";
inline constexpr std::string_view kNeutralGitEmail = "agent@retort.invalid";

// The compact document: "cmd", "env", "network" (only with `network`) and
// "stop-grace-seconds". `proxy`, when the egress proxy listens, is put into the
// proxy variables of the environment. `identity`, when given, becomes
// GIT_AUTHOR_NAME, GIT_AUTHOR_EMAIL, GIT_COMMITTER_NAME and
// GIT_COMMITTER_EMAIL, each unless the spec's "env" or "secrets" names it.
std::string guest_spec_json(const RunSpec& spec, const std::optional<asio::ip::tcp::endpoint>& proxy,
                            const std::optional<GuestNetwork>& network,
                            const std::optional<GitIdentity>& identity = std::nullopt);

}  // namespace retort
