// The point-to-point network of one sandboxed VM: a TAP device on the host and
// a /30 inside 169.254.0.0/16, derived from an id alone.
//
// The plan needs no state and looks at no interface, so the same id always gives
// the same TAP name and addresses. Two ids can share a slot (16383 slots);
// `claim_sandbox_net` moves a run off a slot a live run holds.
//
// The range also holds the addresses where hosts find well-known services
// (cloud metadata, time, container credentials, DNS): a slot whose /30 holds
// one is never given out, or the host's own route to that service would point
// into the run's TAP while the run lives.
#pragma once

#include <asio/ip/address_v4.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace retort {

// The well-known service addresses of 169.254.0.0/16 that no run's link may hold.
inline constexpr std::array<std::array<unsigned char, 4>, 4> kLinkLocalServices = {{
    {169, 254, 169, 254},  // cloud instance metadata
    {169, 254, 169, 253},  // cloud DNS resolver
    {169, 254, 169, 123},  // cloud time service
    {169, 254, 170, 2},    // container credentials and task metadata
}};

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

  // The slot (1 to kSlotCount) `from_id` gives `id`: the slot of its hash, or
  // the next one up (wrapping) when that one holds a well-known service.
  static std::uint32_t slot_of(std::string_view id);
  // Whether the /30 of `slot` holds one of kLinkLocalServices.
  static bool slot_reserved(std::uint32_t slot);
  // This plan with the addresses of `slot` (1 to kSlotCount) instead.
  SandboxNet with_slot(std::uint32_t slot) const;
  static constexpr std::uint32_t kSlotCount = 0x3FFF;

  bool operator==(const SandboxNet&) const = default;
};

// Where the claims of every run on the host live.
inline constexpr const char* kNetSlotLockDir = "/run/retort/net-slots";

// The locks that keep one run's network to itself: its slot (addresses) and its
// TAP name, each an exclusive lock on a file that the kernel drops when the
// holding process dies, so a crashed run never keeps its slot. The files go
// when the claim is finished, so their directory holds no more than the live
// runs' claims and those of dead (or unfinished) runs not yet reclaimed.
//
// The TAP lock also holds the run's record of what else it made (its table,
// its VM directory), so that the next run can remove what a run that died
// left; a lock that no process holds is how a dead run is told from a live one.
class NetSlotClaim {
 public:
  NetSlotClaim() = default;
  NetSlotClaim(NetSlotClaim&&) noexcept = default;
  NetSlotClaim& operator=(NetSlotClaim&& o) noexcept;
  // Lets the locks go but leaves their files, with the record: a claim not
  // finished is the next run's to reclaim, as a dead run's.
  ~NetSlotClaim();
  // Everything recorded is gone: removes the lock files, then lets them go.
  void finish();

  // Writes `entries` ("key value" lines) into the TAP lock, after a line that
  // names this network namespace.
  Result<void> record(std::string_view entries) const;

 private:
  friend Result<std::pair<SandboxNet, NetSlotClaim>> claim_sandbox_net(std::string_view,
                                                                      const std::filesystem::path&);
  friend std::vector<struct DeadRun> take_dead_runs(const std::filesystem::path&);
  struct Lock {
    std::filesystem::path path;
    UniqueFd fd;
  };
  std::vector<Lock> locks_;
};

// What a run that died left in this network namespace, as its claim recorded it.
struct DeadRun {
  std::string tap;
  // The values of the record's "key value" lines, in order.
  std::vector<std::pair<std::string, std::string>> entries;
  // Held now, so that no other run reclaims it too; finished once its objects
  // are gone.
  NetSlotClaim claim;

  // The value of `key`, or "" when the record has none.
  std::string entry(std::string_view key) const;
};

// The claims of `lock_dir` that no live run holds: those of this network
// namespace (or of none recorded), each held; slot locks no run holds are
// removed on the way.
std::vector<DeadRun> take_dead_runs(const std::filesystem::path& lock_dir = kNetSlotLockDir);

// The plan of `id`, moved to the next free slot when a live run holds its own
// or an interface of this network namespace holds an address of its /30 (a
// leftover device's route would take the run's traffic), and the claim that
// holds it for as long as it lives. A TAP name that a live
// run holds is an error: the device is that run's.
Result<std::pair<SandboxNet, NetSlotClaim>> claim_sandbox_net(std::string_view id,
                                                              const std::filesystem::path& lock_dir = kNetSlotLockDir);

}  // namespace retort
