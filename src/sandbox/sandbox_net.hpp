// The point-to-point network of one sandboxed VM: a TAP device on the host and
// a /30 inside 169.254.0.0/16, derived from an id alone.
//
// The plan needs no state and looks at no interface, so the same id always gives
// the same TAP name and addresses. Two ids can share a slot (16383 slots);
// nothing detects that.
//
// Nothing calls it yet: the sandbox run will.
#pragma once

#include <asio/ip/address_v4.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace retort {

struct SandboxNet {
  // "tap-" and the last 11 bytes of the id (the whole id when shorter): at most
  // 15 characters, the kernel's limit for an interface name.
  std::string tap_name;
  asio::ip::address_v4 host_ip;
  asio::ip::address_v4 guest_ip;
  std::uint8_t prefix_len = 30;

  // The plan of `id` (its UTF-8 bytes). Throws std::logic_error when the TAP
  // name's cut would split a multi-byte character; ids are ASCII in practice.
  static SandboxNet from_id(std::string_view id);

  bool operator==(const SandboxNet&) const = default;
};

}  // namespace retort
