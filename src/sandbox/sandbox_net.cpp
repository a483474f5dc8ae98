#include "sandbox/sandbox_net.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <fmt/format.h>

#include <asio/ip/address_v4.hpp>

#include <stdexcept>
#include <system_error>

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

// An exclusive lock on `path`, made when missing; an invalid descriptor when
// another process holds it.
Result<UniqueFd> try_lock(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(last_os_error(fmt::format("open {}", path.string())));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
  if (errno == EWOULDBLOCK) return UniqueFd();
  return fail(last_os_error(fmt::format("lock {}", path.string())));
}

}  // namespace

bool SandboxNet::slot_reserved(std::uint32_t slot) {
  for (const auto& service : kLinkLocalServices) {
    if (service[2] == slot / 64 && service[3] / 4 == slot % 64) return true;
  }
  return false;
}

namespace {
std::uint32_t next_slot(std::uint32_t slot) { return slot % SandboxNet::kSlotCount + 1; }
}  // namespace

std::uint32_t SandboxNet::slot_of(std::string_view id) {
  // Slot 0 would be 169.254.0.0/30, whose first address is the network's own.
  std::uint32_t slot = fnv1a32(id) & 0x3FFFu;
  if (slot == 0) slot = 1;
  while (slot_reserved(slot)) slot = next_slot(slot);
  return slot;
}

SandboxNet SandboxNet::with_slot(std::uint32_t slot) const {
  unsigned third = slot / 64;
  unsigned base = 4 * (slot % 64);
  SandboxNet net = *this;
  net.host_ip = link_local(third, base + 1);
  net.guest_ip = link_local(third, base + 2);
  return net;
}

SandboxNet SandboxNet::from_id(std::string_view id) {
  std::string_view tail = id;
  if (id.size() > kTapIdChars) {
    tail = id.substr(id.size() - kTapIdChars);
    if ((static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) {
      throw std::logic_error("TAP name cut falls inside a multi-byte character");
    }
  }

  SandboxNet net;
  net.tap_name = "tap-" + std::string(tail);
  net.prefix_len = 30;
  return net.with_slot(slot_of(id));
}

Result<std::pair<SandboxNet, NetSlotClaim>> claim_sandbox_net(std::string_view id,
                                                              const std::filesystem::path& lock_dir) {
  std::error_code ec;
  std::filesystem::create_directories(lock_dir, ec);
  if (ec) return fail(os_error(ec.value(), fmt::format("create {}", lock_dir.string())));
  SandboxNet net = SandboxNet::from_id(id);
  NetSlotClaim claim;
  auto tap_lock = try_lock(lock_dir / (net.tap_name + ".lock"));
  if (!tap_lock) return fail(std::move(tap_lock).error());
  if (!*tap_lock) return fail(fmt::format("TAP device {} belongs to another live run", net.tap_name));
  claim.locks_.push_back(std::move(*tap_lock));
  const std::uint32_t first = SandboxNet::slot_of(id);
  for (std::uint32_t i = 0, slot = first; i < SandboxNet::kSlotCount; ++i, slot = next_slot(slot)) {
    if (SandboxNet::slot_reserved(slot)) continue;
    auto slot_lock = try_lock(lock_dir / fmt::format("slot-{}.lock", slot));
    if (!slot_lock) return fail(std::move(slot_lock).error());
    if (!*slot_lock) continue;
    claim.locks_.push_back(std::move(*slot_lock));
    return std::pair{net.with_slot(slot), std::move(claim)};
  }
  return fail("every sandbox network slot is held by a live run");
}

}  // namespace retort
