#include "sandbox/sandbox_net.hpp"

#include <stdexcept>

namespace retort {
namespace {

constexpr std::uint32_t kFnvOffsetBasis = 0x811C9DC5u;
constexpr std::uint32_t kFnvPrime = 0x01000193u;
constexpr std::size_t kTapIdChars = 11;

std::uint32_t fnv1a32(std::string_view bytes) {
  std::uint32_t hash = kFnvOffsetBasis;
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= kFnvPrime;
  }
  return hash;
}

asio::ip::address_v4 link_local(unsigned third, unsigned fourth) {
  return asio::ip::address_v4({169, 254, static_cast<unsigned char>(third),
                               static_cast<unsigned char>(fourth)});
}

}  // namespace

SandboxNet SandboxNet::from_id(std::string_view id) {
  // Slot 0 would be 169.254.0.0/30, whose first address is the network's own.
  std::uint32_t slot = fnv1a32(id) & 0x3FFFu;
  if (slot == 0) slot = 1;
  unsigned third = slot / 64;
  unsigned base = 4 * (slot % 64);

  std::string_view tail = id;
  if (id.size() > kTapIdChars) {
    tail = id.substr(id.size() - kTapIdChars);
    if ((static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) {
      throw std::logic_error("TAP name cut falls inside a multi-byte character");
    }
  }

  SandboxNet net;
  net.tap_name = "tap-" + std::string(tail);
  net.host_ip = link_local(third, base + 1);
  net.guest_ip = link_local(third, base + 2);
  net.prefix_len = 30;
  return net;
}

}  // namespace retort
