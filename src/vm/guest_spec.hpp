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

#include "core/run_spec.hpp"

namespace retort {

struct GuestNetwork {
  asio::ip::address_v4 host_ip;  // the guest's gateway, its DNS server and proxy host
  asio::ip::address_v4 guest_ip;
  std::uint8_t prefix_len = 30;
};

// The compact document: "cmd", "env", "network" (only with `network`) and
// "stop-grace-seconds". `proxy`, when the egress proxy listens, is put into the
// proxy variables of the environment.
std::string guest_spec_json(const RunSpec& spec, const std::optional<asio::ip::tcp::endpoint>& proxy,
                            const std::optional<GuestNetwork>& network);

}  // namespace retort
