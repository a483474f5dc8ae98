// Socket endpoints in messages.
#pragma once

#include <string>

namespace retort {

// "address:port", an IPv6 address in square brackets; for any Asio IP endpoint.
template <typename Endpoint>
std::string endpoint_text(const Endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace retort
