/*
 * Checks that configuration_requests and instance_start_request give exact API paths and JSON
 * bodies for an FcMachine, and that odd bytes in paths and names still make valid JSON. Also
 * checks the boot-argument debug switch and how vsock listener paths are formed.
 */
#include "vm/fc_config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scoped_env.hpp"

namespace retort {
namespace {

using testing::ScopedEnv;

const std::string kBootArgs =
    "console=ttyS0 reboot=k panic=1 pci=off nomodule root=/dev/vda rw init=/sbin/retort-init";

TEST(FcConfig, RequestBodiesByteForByte) {
  // Unsetting the variable keeps the expected boot_args free of the debug switch, whatever the
  // caller's environment holds.
  ScopedEnv debug("RETORT_INIT_DEBUG", std::nullopt);
  FcMachine m{"/k/vmlinux", "/c/rootfs.ext4", "/tmp/retort-fc-x/workspace.ext4", "/tmp/retort-fc-x/vsock.sock",
              "tap-smoke01", 2, 4096};
  std::vector<FcRequest> want = {
      {"/machine-config", R"({"vcpu_count":2,"mem_size_mib":4096,"smt":false})"},
      {"/boot-source", R"({"kernel_image_path":"/k/vmlinux","boot_args":")" + kBootArgs + R"("})"},
      {"/drives/rootfs",
       R"({"drive_id":"rootfs","path_on_host":"/c/rootfs.ext4","is_root_device":true,"is_read_only":true})"},
      {"/drives/workspace",
       R"({"drive_id":"workspace","path_on_host":"/tmp/retort-fc-x/workspace.ext4","is_root_device":false,"is_read_only":false})"},
      {"/network-interfaces/eth0", R"({"iface_id":"eth0","guest_mac":"AA:FC:00:00:00:01","host_dev_name":"tap-smoke01"})"},
      {"/vsock", R"({"vsock_id":"vsock0","guest_cid":3,"uds_path":"/tmp/retort-fc-x/vsock.sock"})"},
  };
  // Comparing the whole vector checks the request order as well as each body.
  EXPECT_EQ(configuration_requests(m), want);
  EXPECT_EQ(instance_start_request(), (FcRequest{"/actions", R"({"action_type":"InstanceStart"})"}));
}

TEST(FcConfig, OddNamesStayValidJson) {
  FcMachine m{"/k/a\"b\\c", "/r\x01\x1f", "/w/\xff.ext4", "/v/vsock.sock", "t\"\n\t", 1, 512};
  auto reqs = configuration_requests(m);
  EXPECT_EQ(reqs[1].body.substr(0, 41), R"({"kernel_image_path":"/k/a\"b\\c","boot_a)");
  EXPECT_NE(reqs[2].body.find(R"("/r\u0001\u001f")"), std::string::npos) << reqs[2].body;
  EXPECT_NE(reqs[3].body.find("\"/w/\xEF\xBF\xBD.ext4\""), std::string::npos) << reqs[3].body;
  EXPECT_EQ(reqs[4].body, R"({"iface_id":"eth0","guest_mac":"AA:FC:00:00:00:01","host_dev_name":"t\"\n\t"})");
  for (const auto& r : reqs) EXPECT_TRUE(nlohmann::json::accept(r.body)) << r.body;
}

TEST(FcConfig, DebugSwitchOnTheKernelCommandLine) {
  struct Case {
    std::optional<std::string> value;
    bool debug;
  } cases[] = {{"1", true}, {std::nullopt, false}, {"0", false}, {"true", false}, {" ", false}, {"11", false},
               {"\xff", false}};
  for (const auto& c : cases) {
    ScopedEnv env("RETORT_INIT_DEBUG", c.value);
    // Only exactly "1" turns debug on; "11", "true", a space and a non-UTF-8 byte leave the
    // arguments unchanged.
    EXPECT_EQ(guest_boot_args(), c.debug ? kBootArgs + " retort_init_debug=1" : kBootArgs) << c.value.value_or("unset");
  }
}

TEST(FcConfig, VsockListenerPaths) {
  struct Case {
    std::string socket;
    uint32_t port;
    std::string listener;
  } cases[] = {
      {"/tmp/retort-fc-x/vsock.sock", 5000, "/tmp/retort-fc-x/vsock.sock_5000"},
      {"/d/sock.x", 7, "/d/sock.x_7"},
      {"/d/\xff\xfe", 7, "/d/vsock.sock_7"},
      {"/d/", 7, "/d/vsock.sock_7"},
      {"rel.sock", 5003, "rel.sock_5003"},
  };
  // The listener path is the socket path plus "_" and the port. A missing or non-UTF-8 file name
  // falls back to "vsock.sock" in the same directory.
  for (const auto& c : cases) EXPECT_EQ(vsock_listener_path(c.socket, c.port).string(), c.listener) << c.socket;
}

}  // namespace
}  // namespace retort
