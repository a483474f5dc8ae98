// The guest init as PID 1 of a real Linux kernel: Debian's cloud kernel under
// QEMU's software emulation, the root image made as the other tests' guest
// image is, and a small initramfs that loads the virtio and vsock modules and
// switches to /dev/vda. No vsock device reaches the host here, so the host's
// side of the channels is played inside the guest over the vsock loopback
// transport by the guest-host stand-in, which prints what it received on the
// console. The NIC's back end is a socket pair the test holds: nothing the
// guest sends leaves the test.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "guest_image.hpp"
#include "test_paths.hpp"
#include "test_runtime.hpp"
#include "base/task.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Each boot has this long to power itself off.
constexpr auto kBootLimit = std::chrono::seconds(150);

// In load order; the first group is always loaded, the second only for a guest
// with vsock.
const std::vector<std::string> kDiskAndNetModules = {
    "drivers/virtio/virtio_ring.ko",          "drivers/virtio/virtio.ko",
    "drivers/virtio/virtio_pci_legacy_dev.ko", "drivers/virtio/virtio_pci_modern_dev.ko",
    "drivers/virtio/virtio_pci.ko",            "drivers/block/virtio_blk.ko",
    "net/core/failover.ko",                    "drivers/net/net_failover.ko",
    "drivers/net/virtio_net.ko"};
const std::vector<std::string> kVsockModules = {"net/vmw_vsock/vsock.ko",
                                                "net/vmw_vsock/vmw_vsock_virtio_transport_common.ko",
                                                "net/vmw_vsock/vsock_loopback.ko"};

struct RealKernel {
  fs::path qemu;
  fs::path kernel;
  fs::path modules;  // /lib/modules/<version>/kernel
};

// The emulator and a cloud kernel with its modules, or why the test cannot run.
std::optional<RealKernel> find_real_kernel(std::string& why) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  why = "the real-kernel boots run in the plain pass only: the guest programs are never sanitized";
  return std::nullopt;
#endif
  if (::geteuid() != 0) {
    why = "needs root";
    return std::nullopt;
  }
  auto qemu = find_in_path("qemu-system-x86_64", "/usr/bin:/bin");
  if (!qemu) {
    why = "needs qemu-system-x86 (scripts/install-deps.sh)";
    return std::nullopt;
  }
  if (!find_in_path("cpio", "/usr/bin:/bin") || ::access("/bin/busybox", X_OK) != 0) {
    why = "needs cpio and busybox-static (scripts/install-deps.sh)";
    return std::nullopt;
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/boot", ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("vmlinuz-") || !name.ends_with("-cloud-amd64")) continue;
    fs::path modules = fs::path("/lib/modules") / name.substr(8) / "kernel";
    bool complete = true;
    for (const auto* list : {&kDiskAndNetModules, &kVsockModules})
      for (const auto& m : *list) complete = complete && fs::exists(modules / m);
    if (complete) return RealKernel{*qemu, entry.path(), modules};
  }
  why = "needs linux-image-cloud-amd64 with its modules (scripts/install-deps.sh)";
  return std::nullopt;
}

Output run_checked(Command cmd) {
  auto out = run_output_blocking(std::move(cmd));
  EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error().chain_text());
  return out ? *out : Output{};
}

struct Boot {
  std::string name;
  std::string spec;
  std::string mode;  // the host stand-in's: "slow" or "stop"; empty: no vsock at all
};

struct Booted {
  std::string console;
  bool powered_off = false;  // QEMU ended by itself within the limit
};

// Boots one guest and returns its console.
Booted boot(const RealKernel& k, const Boot& b, const fs::path& dir) {
  const fs::path rootfs = testing::make_guest_image(dir);
  const fs::path workspace = dir / "workspace.ext4";
  run_checked(Command("truncate", {"-s", "64M", workspace.string()}));
  run_checked(Command("mkfs.ext4", {"-q", "-F", workspace.string()}));

  const fs::path initrd = dir / "initrd";
  fs::create_directories(initrd / "bin");
  fs::create_directories(initrd / "modules");
  fs::copy_file("/bin/busybox", initrd / "bin/busybox");
  std::string load;
  std::vector<std::string> modules = kDiskAndNetModules;
  if (!b.mode.empty()) modules.insert(modules.end(), kVsockModules.begin(), kVsockModules.end());
  for (const auto& m : modules) {
    const std::string name = fs::path(m).filename().string();
    fs::copy_file(k.modules / m, initrd / "modules" / name);
    load += "insmod /modules/" + name + "\n";
  }
  std::string host_side;
  if (!b.mode.empty()) {
    fs::copy_file(RETORT_GUEST_HOST_STANDIN, initrd / "host-standin");
    testing::write_file(initrd / "spec.json", b.spec);
    // It has read the spec and listens when it returns; its copy in the
    // background outlives the switch to the real root.
    host_side = "/host-standin /spec.json " + b.mode + "\n";
  }
  testing::write_file(initrd / "init",
                      "#!/bin/busybox sh\n"
                      "/bin/busybox --install -s /bin\n"
                      "mkdir -p /proc /dev /newroot\n"
                      "mount -t proc proc /proc\n"
                      "mount -t devtmpfs devtmpfs /dev\n" +
                          load + "mount -t ext4 -o ro /dev/vda /newroot\n" + host_side +
                          "umount /proc\n"
                          "umount /dev\n"
                          "exec switch_root /newroot /sbin/retort-init\n",
                      0755);
  run_checked(Command("sh", {"-c", "cd '" + initrd.string() + "' && find . | cpio -o -H newc --quiet > ../initrd.cpio"}));

  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd nic(pair[0]), test_end(pair[1]);
  const fs::path console = dir / "console.log";
  Command qemu(k.qemu.string(),
               {"-M", "pc", "-accel", "tcg", "-m", "256", "-nodefaults", "-no-user-config", "-nographic",
                "-no-reboot", "-serial", "file:" + console.string(), "-kernel", k.kernel.string(), "-initrd",
                (dir / "initrd.cpio").string(), "-append",
                "console=ttyS0 reboot=k panic=-1 quiet retort_init_debug=1", "-drive",
                "id=root,file=" + rootfs.string() + ",format=raw,if=none,readonly=on", "-device",
                "virtio-blk-pci,drive=root", "-drive", "id=ws,file=" + workspace.string() + ",format=raw,if=none",
                "-device", "virtio-blk-pci,drive=ws", "-netdev", "socket,id=n0,fd=3", "-device",
                "virtio-net-pci,netdev=n0,mac=AA:FC:00:00:00:01,romfile="});
  qemu.in = Stdio::Null;
  qemu.out = Stdio::Null;
  qemu.pass_fd = nic.get();
  auto child = spawn_process(qemu);
  EXPECT_TRUE(child) << child.error().chain_text();
  Booted booted;
  if (!child) return booted;
  auto& rt = testing::test_runtime();
  auto ended = rt.block_on(within(kBootLimit, child->wait()));
  booted.powered_off = ended && *ended && (*ended)->success();
  if (!ended) {
    (void)child->kill(SIGKILL);
    (void)child->wait_blocking();
  }
  booted.console = testing::read_file(console);
  return booted;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(RealKernel, GuestInitAsPidOne) {
  std::string why;
  auto kernel = find_real_kernel(why);
  if (!kernel) GTEST_SKIP() << why;

  const std::string network = R"("network":{"guest-ip":"169.254.7.2","host-ip":"169.254.7.1","prefix-len":30})";
  struct Case {
    Boot boot;
    std::vector<std::string> console_has;
  } cases[] = {
      // Every byte reaches a host that reads only long after the agent ended
      // and never looks for an end of stream (Firecracker passes on no
      // half-close): the agent's end and the output's byte counts come on the
      // control channel, and the init waits for the host to have read them.
      {{"slow reader",
        R"({"cmd":["sh","-c","seq 1 100000; ip route | grep -q 'default via 169.254.7.1 dev eth0' && grep -q 169.254.7.1 /etc/resolv.conf && echo net-ok >&2"],)" +
            network + "}",
        "slow"},
       {"host-standin: stdout=588895 last=100000 stderr=net-ok\\n "
        "report={\"exit_code\":0}\\n{\"stderr_bytes\":7,\"stdout_bytes\":588895}\\n",
        "retort-init: control: {\"op\":\"output-read\"}", "retort-init: output channels closed"}},
      {{"agent not found", R"({"cmd":["no-such-agent"]})", "slow"},
       {"stderr=retort-init: cannot run no-such-agent: No such file or directory\\n report={\"exit_code\":127}\\n{\"stderr_bytes\":65,\"stdout_bytes\":0}\\n"}},
      // The agent ignores SIGTERM: SIGKILL follows its grace period.
      {{"stop with grace",
        R"({"cmd":["sh","-c","trap '' TERM; echo ready; while :; do sleep 1; done"],"stop-grace-seconds":1})", "stop"},
       {"last=ready stderr= report={\"signal\":9}\\n{\"stderr_bytes\":0,\"stdout_bytes\":6}\\n", "retort-init: control: {\"op\":\"stop\"}"}},
      // Nothing answers: the init says why on its console and powers off.
      {{"no vsock", R"({"cmd":["true"]})", ""},
       {"retort-init: mounted /proc", "retort-init: cannot connect to the host for the run spec: ",
        "retort-init: powering off"}},
  };
  TempDir dir;
  std::vector<Booted> booted(std::size(cases));
  std::vector<std::thread> boots;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    boots.emplace_back([&, i] {
      const fs::path case_dir = dir / std::to_string(i);
      fs::create_directories(case_dir);
      booted[i] = boot(*kernel, cases[i].boot, case_dir);
    });
  }
  for (auto& t : boots) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].boot.name);
    const auto& console = booted[i].console;
    EXPECT_TRUE(booted[i].powered_off) << console;
    for (const auto& part : cases[i].console_has) EXPECT_TRUE(has(console, part)) << part << "\n" << console;
    EXPECT_FALSE(has(console, "did not read the output in time")) << console;
    EXPECT_FALSE(has(console, "Kernel panic")) << console;
  }
}

}  // namespace
}  // namespace retort
