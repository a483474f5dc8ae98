// What the driver tells Firecracker: the bodies of the configuration requests,
// the guest kernel command line and where guest-initiated vsock connections
// arrive on the host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace retort {

// The MAC address every guest's eth0 gets; each VM has its own TAP, so they never meet.
inline constexpr const char* kGuestMac = "AA:FC:00:00:00:01";
inline constexpr std::uint32_t kGuestCid = 3;

// One API request: its path and its compact JSON body.
struct FcRequest {
  std::string path;
  std::string body;
  bool operator==(const FcRequest&) const = default;
};

struct FcMachine {
  std::filesystem::path kernel;
  std::filesystem::path rootfs;
  std::filesystem::path workspace_image;
  std::filesystem::path vsock_socket;
  std::string tap;
  std::uint32_t vcpus = 0;
  std::uint32_t memory_mib = 0;
};

// The six configuration requests, in the order they are sent.
std::vector<FcRequest> configuration_requests(const FcMachine& machine);
// The request that boots the configured machine.
FcRequest instance_start_request();

// "console=ttyS0 ... init=/sbin/retort-init", with " retort_init_debug=1" when
// RETORT_INIT_DEBUG is exactly "1" (read at each call).
std::string guest_boot_args();

// Where the host listens for the guest's connections to `port`: the vsock
// socket's name with "_" and the port, in the same directory.
std::filesystem::path vsock_listener_path(const std::filesystem::path& vsock_socket, std::uint32_t port);

}  // namespace retort
