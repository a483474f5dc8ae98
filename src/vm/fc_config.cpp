/*
 * Builds what the Firecracker API is sent: each request is a path plus a compact JSON body from
 * OrderedJson, with keys in the order they were set. configuration_requests yields machine, boot
 * source, root and workspace drives, network and vsock requests in that order. Separate helpers
 * give the kernel command line and derive the host's per-port vsock listener paths.
 */
#include "vm/fc_config.hpp"

#include <fmt/format.h>

#include "base/json_out.hpp"
#include "base/utf8.hpp"
#include "core/paths.hpp"

namespace retort {
namespace {

FcRequest drive(const std::string& id, const std::filesystem::path& image, bool root, bool read_only) {
  OrderedJson body;
  body["drive_id"] = id;
  body["path_on_host"] = path_text(image);
  body["is_root_device"] = root;
  body["is_read_only"] = read_only;
  // The drive id is also the last path segment, for example "/drives/rootfs".
  return {"/drives/" + id, dump_compact(body)};
}

}  // namespace

std::vector<FcRequest> configuration_requests(const FcMachine& m) {
  std::vector<FcRequest> out;
  OrderedJson machine;
  machine["vcpu_count"] = m.vcpus;
  machine["mem_size_mib"] = m.memory_mib;
  machine["smt"] = false;
  out.push_back({"/machine-config", dump_compact(machine)});

  OrderedJson boot;
  boot["kernel_image_path"] = path_text(m.kernel);
  boot["boot_args"] = guest_boot_args();
  out.push_back({"/boot-source", dump_compact(boot)});

  out.push_back(drive("rootfs", m.rootfs, true, true));
  out.push_back(drive("workspace", m.workspace_image, false, false));

  OrderedJson net;
  net["iface_id"] = "eth0";
  net["guest_mac"] = kGuestMac;
  // The TAP name is decoded lossily, so invalid UTF-8 bytes are replaced rather than failing.
  net["host_dev_name"] = utf8_lossy(m.tap);
  out.push_back({"/network-interfaces/eth0", dump_compact(net)});

  OrderedJson vsock;
  vsock["vsock_id"] = "vsock0";
  vsock["guest_cid"] = kGuestCid;
  vsock["uds_path"] = path_text(m.vsock_socket);
  out.push_back({"/vsock", dump_compact(vsock)});
  return out;
}

FcRequest instance_start_request() {
  OrderedJson action;
  action["action_type"] = "InstanceStart";
  return {"/actions", dump_compact(action)};
}

std::string guest_boot_args() {
  std::string args = "console=ttyS0 reboot=k panic=1 pci=off nomodule root=/dev/vda rw init=/sbin/retort-init";
  if (env_text("RETORT_INIT_DEBUG") == "1") args += " retort_init_debug=1";
  return args;
}

std::filesystem::path vsock_listener_path(const std::filesystem::path& vsock_socket, std::uint32_t port) {
  std::string name = vsock_socket.filename().string();
  // Example: "/run/x/vsock.sock" with port 52 gives "/run/x/vsock.sock_52"; an empty or non-UTF-8
  // name falls back to "vsock.sock".
  if (name.empty() || !is_valid_utf8(name)) name = "vsock.sock";
  std::filesystem::path listener = vsock_socket;
  return listener.replace_filename(fmt::format("{}_{}", name, port));
}

}  // namespace retort
