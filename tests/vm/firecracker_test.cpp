// launch_vm against the stand-in monitor: real namespaces, loop devices and
// TAP relay, each test inside a network namespace of its own.
#include "vm/firecracker.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <thread>

#include "guest_image.hpp"
#include "images/oci_cache.hpp"
#include "local_registry.hpp"
#include "netns.hpp"
#include "core/target_user.hpp"
#include "scoped_env.hpp"
#include "scratch_user.hpp"
#include "test_paths.hpp"
#include "test_runtime.hpp"
#include "base/task.hpp"
#include "wait_until.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Shortened waits; the guest needs well under a second for each step here.
// Shortened waits for launches that are meant to fail at them. A wait that a
// launch meant to succeed passes keeps its full length: a sanitized monitor on a
// busy machine starts slowly, and the wait costs nothing once it is over.
LaunchLimits quick_limits() {
  LaunchLimits l;
  l.spec_accept = std::chrono::seconds(10);
  l.stdout_accept = std::chrono::seconds(10);
  l.stderr_accept = std::chrono::seconds(2);
  l.control_connect = std::chrono::milliseconds(500);
  return l;
}

struct GuestFixture {
  TempDir dir;
  fs::path rootfs = testing::make_guest_image(dir.path());
  fs::path kernel = dir / "vmlinux";
  ScopedEnv tmpdir{"TMPDIR", (dir / "tmp").string()};
  GuestFixture() {
    testing::write_file(kernel, "not really a kernel");
    fs::create_directories(dir / "tmp");
  }
  VmConfig config(std::string spec) const {
    return VmConfig{kernel, rootfs, dir / "seed", std::move(spec), "vmtest", "tap-vmtest", 1, 256, 64};
  }
};

// What the guest wrote on its output channels.
struct GuestOutput {
  std::string out, err;
};

// Reads the guest's output as the supervision does: as many bytes of each
// channel as the guest says on its control channel it wrote (less `out_read`
// of standard output already read), then tells it so, upon which it closes its
// channels and powers off. The monitor passes on no end of stream before that.
GuestOutput read_output(VmHandle& vm, std::size_t out_read = 0) {
  return testing::test_runtime().block_on([&]() -> awaitable<GuestOutput> {
    GuestOutput got;
    auto end = co_await read_output_end(vm.control);
    if (!end) co_return got;
    got.out.resize(end->stdout_bytes - out_read);
    got.err.resize(end->stderr_bytes);
    auto [out_ec, out_n] = co_await asio::async_read(*vm.guest_stdout, asio::buffer(got.out), use_tuple);
    got.out.resize(out_n);
    auto [err_ec, err_n] = co_await asio::async_read(*vm.guest_stderr, asio::buffer(got.err), use_tuple);
    got.err.resize(err_n);
    const std::string ack = control_line(kOutputReadWord);
    auto [ack_ec, ack_n] = co_await asio::async_write(vm.control, asio::buffer(ack), use_tuple);
    EXPECT_FALSE(ack_ec) << ack_ec.message();
    co_return got;
  }());
}

// Whether a monitor of the VM directory `run_dir` (a process working there,
// as Firecracker does) is still alive.
bool monitor_alive(const fs::path& run_dir) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const std::string cwd = fs::read_symlink(entry.path() / "cwd", ec).string();
    if (!ec && (cwd == run_dir.string() || cwd == run_dir.string() + " (deleted)")) return true;
  }
  return false;
}

// Children of this process that run the stand-in monitor, zombies included: a
// launch that gave up on its monitor must have reaped it.
int monitors_left() {
  int left = 0;
  const std::string ppid_field = " " + std::to_string(::getpid()) + " ";
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testing::read_file(entry.path() / "stat");
    // "pid (comm) state ppid ...", comm cut to 15 characters.
    auto comm_end = stat.rfind(") ");
    if (comm_end == std::string::npos || stat.find("(firecracker-sta") == std::string::npos) continue;
    if (stat.compare(comm_end + 3, ppid_field.size(), ppid_field) == 0) ++left;
  }
  return left;
}

// Whether a loop device is still backed by `image`; loop devices clear
// themselves a moment after their last user goes.
bool loop_device_remains(const fs::path& image) {
  for (int i = 0; i < 100; ++i) {
    auto out = run_output_blocking(Command("losetup", {"-j", image.string()}));
    if (out && out->out.empty()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

#define SKIP_UNLESS_GUESTS_BOOT()                                                 \
  do {                                                                            \
    if (auto why = testing::guest_boot_unavailable(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

TEST(LaunchVm, BootsRunsAndStopsAGuest) {
  SKIP_UNLESS_GUESTS_BOOT();
  testing::run_in_private_netns([] {
    GuestFixture g;
    testing::write_file(g.dir / "seed/seed.txt", "seeded\n");
    auto& rt = testing::test_runtime();
    const auto host = asio::ip::make_address_v4("169.254.7.1");
    ASSERT_TRUE(rt.block_on(create_tap_device("tap-vmtest", host, 30)));
    // A stale directory of an earlier run with the same id is cleared first.
    testing::write_file(g.dir / "tmp/retort-fc-vmtest/vsock.sock_5000", "stale");

    std::string spec =
        R"({"cmd":["sh","-c","cat seed.txt; echo $GREETING; echo oops >&2; ping -c1 -W3 169.254.7.1 >/dev/null && echo net-ok; grep -q 169.254.7.1 /etc/resolv.conf && echo dns-ok; echo written > out.txt; sleep 30"],"env":{"GREETING":"hi"},"network":{"guest-ip":"169.254.7.2","host-ip":"169.254.7.1","prefix-len":30},"stop-grace-seconds":1})";
    VmConfig config = g.config(spec);
    auto launched = rt.block_on(launch_vm(config, testing::firecracker_standin_path(), LaunchLimits{}));
    ASSERT_TRUE(launched) << launched.error().chain_text() << "\nconsole:\n"
                          << testing::read_file(g.dir / "tmp/retort-fc-vmtest/console.log") << "monitor:\n"
                          << testing::read_file(g.dir / "tmp/retort-fc-vmtest/firecracker.log");
    std::optional<VmHandle> held(std::move(*launched));
    VmHandle& vm = *held;
    const fs::path run_dir = g.dir / "tmp/retort-fc-vmtest";
    EXPECT_EQ(vm.run_dir, run_dir);
    EXPECT_TRUE(monitor_alive(run_dir));
    EXPECT_EQ(fs::status(run_dir).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const char* entry : {"api.sock", "vsock.sock", "vsock.sock_5001", "workspace.ext4", "console.log",
                              "firecracker.log"})
      EXPECT_TRUE(fs::exists(run_dir / entry)) << entry;

    // Let the guest write its file, then stop it: "stop" ends `sleep` and so the group.
    std::string out;
    char buf[256];
    while (out.find("net-ok") == std::string::npos || out.find("dns-ok") == std::string::npos) {
      auto read = rt.block_on(within(std::chrono::seconds(10), vm.guest_stdout->async_read_some(asio::buffer(buf), use_tuple)));
      ASSERT_TRUE(read) << "guest output so far: " << out;
      auto [ec, n] = *read;
      out.append(buf, n);
      ASSERT_FALSE(ec) << out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string stop = control_line("stop");
    ASSERT_EQ(::write(vm.control.native_handle(), stop.data(), stop.size()), static_cast<ssize_t>(stop.size()));
    GuestOutput rest = read_output(vm, out.size());
    EXPECT_EQ(out + rest.out, "seeded\nhi\nnet-ok\ndns-ok\n");
    EXPECT_EQ(rest.err, "oops\n");
    auto waited = rt.block_on(within(std::chrono::seconds(10), wait_vm(vm)));
    ASSERT_TRUE(waited && *waited);

    // The guest synced and unmounted its disk before powering off.
    auto written = run_output_blocking(Command("debugfs", {"-R", "cat /out.txt", (run_dir / "workspace.ext4").string()}));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->out, "written\n");
    EXPECT_FALSE(loop_device_remains(g.rootfs));
    EXPECT_FALSE(loop_device_remains(run_dir / "workspace.ext4"));
    held.reset();
    EXPECT_FALSE(fs::exists(run_dir));
    (void)rt.block_on(delete_tap_device("tap-vmtest"));
  });
}

// The test guest as a user's image would come: one layer holding the whole tree,
// pushed to a registry on the namespace's own 127.0.0.1, pulled and built by
// `resolve_rootfs`, then booted.
TEST(LaunchVm, BootsAGuestImagePulledFromARegistry) {
  SKIP_UNLESS_GUESTS_BOOT();
  testing::run_in_private_netns([] {
    testing::run_tool({"ip", "link", "set", "lo", "up"});
    GuestFixture g;
    testing::make_guest_tree(g.dir / "pushed");
    auto packed = run_output_blocking(Command("tar", {"--numeric-owner", "--owner=0", "--group=0", "-czf",
                                                      (g.dir / "layer.tgz").string(), "-C", (g.dir / "pushed").string(), "."}));
    ASSERT_TRUE(packed && packed->status.success()) << (packed ? packed->err : packed.error().chain_text());
    testing::OciLayout layout(g.dir / "layout");
    layout.tag("guest", layout.add_image({g.dir / "layer.tgz"}));
    testing::LocalRegistry registry(g.dir / "storage");
    const std::string digest =
        testing::skopeo_push(layout, "guest", registry.host() + "/retort/guest:v1", {"--preserve-digests"});

    auto& rt = testing::test_runtime();
    ScopedEnv cache("XDG_CACHE_HOME", (g.dir / "cache").string());
    ::testing::internal::CaptureStderr();
    auto rootfs = rt.block_on(resolve_rootfs(registry.host() + "/retort/guest@" + digest));
    std::string pull_log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rootfs) << rootfs.error().chain_text() << "\n" << pull_log;
    auto init = run_output_blocking(Command("debugfs", {"-R", "stat /sbin/retort-init", rootfs->string()}));
    ASSERT_TRUE(init);
    EXPECT_NE(init->out.find("Mode:  0755"), std::string::npos) << init->out;

    ASSERT_TRUE(rt.block_on(create_tap_device("tap-vmtest", asio::ip::make_address_v4("169.254.7.1"), 30)));
    VmConfig config = g.config(R"({"cmd":["sh","-c","test -x /sbin/retort-init && busybox true && echo pulled-guest-ran"]})");
    config.rootfs = *rootfs;
    auto launched = rt.block_on(launch_vm(config, testing::firecracker_standin_path(), LaunchLimits{}));
    ASSERT_TRUE(launched) << launched.error().chain_text() << "\nconsole:\n"
                          << testing::read_file(g.dir / "tmp/retort-fc-vmtest/console.log");
    std::optional<VmHandle> vm(std::move(*launched));
    GuestOutput output = read_output(*vm);
    EXPECT_EQ(output.out, "pulled-guest-ran\n");
    EXPECT_EQ(output.err, "");
    auto waited = rt.block_on(within(std::chrono::seconds(10), wait_vm(*vm)));
    EXPECT_TRUE(waited && *waited);
    EXPECT_FALSE(loop_device_remains(*rootfs));
    (void)rt.block_on(delete_tap_device("tap-vmtest"));
  });
}

TEST(LaunchVm, FailuresKillTheMonitorAndSayWhy) {
  SKIP_UNLESS_GUESTS_BOOT();
  testing::run_in_private_netns([] {
    const std::string spec = R"({"cmd":["sleep","30"]})";
    struct Case {
      std::vector<std::pair<std::string, std::string>> knobs;
      std::string error;
      std::chrono::milliseconds api_socket_wait = LaunchLimits{}.api_socket_wait;
    } cases[] = {
        {{{"RETORT_STANDIN_NO_API", "1"}},
         "Firecracker API socket did not appear: Firecracker API socket {dir}/api.sock did not appear after 500ms",
         std::chrono::milliseconds(500)},
        {{{"RETORT_STANDIN_REFUSE", "/boot-source"}},
         R"(configure Firecracker VM: Firecracker PUT /boot-source returned HTTP 400: {"fault_message":"refused by the stand-in: PUT /boot-source"})"},
        {{{"RETORT_STANDIN_REFUSE", "/actions"}},
         R"(Firecracker InstanceStart: Firecracker PUT /actions returned HTTP 400: {"fault_message":"refused by the stand-in: PUT /actions"})"},
        // A socket bound well before it listens is waited for, not sent a request it refuses.
        {{{"RETORT_STANDIN_LISTEN_DELAY_MS", "300"}, {"RETORT_STANDIN_REFUSE", "/actions"}},
         R"(Firecracker InstanceStart: Firecracker PUT /actions returned HTTP 400: {"fault_message":"refused by the stand-in: PUT /actions"})"},
        {{{"RETORT_STANDIN_HOLD_PORT", "5000"}}, "timeout waiting for guest spec vsock connection"},
        {{{"RETORT_STANDIN_HOLD_PORT", "5002"}}, "timeout waiting for guest stderr vsock connection"},
        {{{"RETORT_STANDIN_CONNECT_CLOSE", "1"}}, "connect control vsock: vsock CONNECT rejected: "},
    };
    GuestFixture g;
    auto& rt = testing::test_runtime();
    ASSERT_TRUE(rt.block_on(create_tap_device("tap-vmtest", asio::ip::make_address_v4("169.254.7.1"), 30)));
    const fs::path run_dir = g.dir / "tmp/retort-fc-vmtest";
    for (const auto& c : cases) {
      std::vector<std::unique_ptr<ScopedEnv>> knobs;
      for (const auto& [name, value] : c.knobs) knobs.push_back(std::make_unique<ScopedEnv>(name, value));
      LaunchLimits limits = quick_limits();
      limits.api_socket_wait = c.api_socket_wait;
      limits.spec_accept = std::chrono::seconds(1);
      limits.stderr_accept = std::chrono::seconds(1);
      auto launched = rt.block_on(launch_vm(g.config(spec), testing::firecracker_standin_path(), limits));
      ASSERT_FALSE(launched) << c.error;
      std::string want = c.error;
      if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, run_dir.string());
      EXPECT_EQ(launched.error().chain_text(), want);
      // The monitor was killed and reaped, and its guest went with it.
      EXPECT_EQ(monitors_left(), 0) << c.error;
      EXPECT_FALSE(monitor_alive(run_dir)) << c.error;
      EXPECT_FALSE(loop_device_remains(g.rootfs)) << c.error;
    }

    // An API request that is never answered holds the launch until the caller gives up.
    {
      ScopedEnv hang("RETORT_STANDIN_HANG", "/vsock");
      auto abandoned = rt.block_on(within(std::chrono::seconds(1), launch_vm(g.config(spec), testing::firecracker_standin_path(), quick_limits())));
      EXPECT_FALSE(abandoned);
      EXPECT_EQ(monitors_left(), 0);
      EXPECT_FALSE(monitor_alive(run_dir));
    }
    (void)rt.block_on(delete_tap_device("tap-vmtest"));
  });
}

// A monitor (or its guest) that dies while booting ends the launch at once
// with its exit status and the end of its log, not after the 30 s wait for a
// guest that is gone.
TEST(LaunchVm, AMonitorThatDiesEndsTheLaunchAtOnce) {
  SKIP_UNLESS_GUESTS_BOOT();
  testing::run_in_private_netns([] {
    GuestFixture g;
    auto& rt = testing::test_runtime();
    ScopedEnv exits("RETORT_STANDIN_EXIT_AT_START", "3");
    auto start = std::chrono::steady_clock::now();
    auto launched = rt.block_on(launch_vm(g.config(R"({"cmd":["true"]})"), testing::firecracker_standin_path()));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(launched);
    // Seen while the start is answered, or while the guest is awaited.
    EXPECT_TRUE(launched.error().chain_text().ends_with(
        "firecracker exited during the launch (exit status: 3); firecracker.log ends with:\n"
        "firecracker-standin: the guest died while booting"))
        << launched.error().chain_text();
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_FALSE(monitor_alive(g.dir / "tmp/retort-fc-vmtest"));
  });
}

// A launch that fails after the guest started tells what its console last
// said, and the logs stay when the rest of the directory goes. The init's
// debug lines start before its first mount.
TEST(LaunchVm, AFailedLaunchShowsTheConsoleAndKeepsTheLogs) {
  SKIP_UNLESS_GUESTS_BOOT();
  testing::run_in_private_netns([] {
    GuestFixture g;
    auto& rt = testing::test_runtime();
    ASSERT_TRUE(rt.block_on(create_tap_device("tap-vmtest", asio::ip::make_address_v4("169.254.7.1"), 30)));
    ScopedEnv debug("RETORT_INIT_DEBUG", "1");
    ScopedEnv hold("RETORT_STANDIN_HOLD_PORT", "5000");
    LaunchLimits limits = quick_limits();
    limits.spec_accept = std::chrono::seconds(2);
    auto launched = rt.block_on(launch_vm(g.config(R"({"cmd":["true"]})"), testing::firecracker_standin_path(), limits));
    ASSERT_FALSE(launched);
    const fs::path run_dir = g.dir / "tmp/retort-fc-vmtest";
    const std::string text = launched.error().chain_text();
    const std::string head = "timeout waiting for guest spec vsock connection\n" + (run_dir / "console.log").string() +
                             " ends with:\n";
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_NE(text.find("retort-init: mounted /proc\n"), std::string::npos) << text;
    EXPECT_NE(text.find("retort-init: workspace mounted"), std::string::npos) << text;

    remove_vm_dir_but_logs(run_dir);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(run_dir)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"console.log", "firecracker.log"}));
    (void)rt.block_on(delete_tap_device("tap-vmtest"));
  });
}

// A guest writing its serial console without end costs the host a bounded file
// holding the end of what it wrote.
TEST(LaunchVm, AFloodedConsoleStaysBounded) {
  SKIP_UNLESS_GUESTS_BOOT();
  testing::run_in_private_netns([] {
    GuestFixture g;
    auto& rt = testing::test_runtime();
    ASSERT_TRUE(rt.block_on(create_tap_device("tap-vmtest", asio::ip::make_address_v4("169.254.7.1"), 30)));
    ScopedEnv flood("RETORT_STANDIN_CONSOLE_FLOOD", "300000");
    LaunchLimits limits;
    limits.log_bytes_kept = 64 * 1024;
    auto launched = rt.block_on(launch_vm(g.config(R"({"cmd":["true"]})"), testing::firecracker_standin_path(), limits));
    ASSERT_TRUE(launched) << launched.error().chain_text();
    std::optional<VmHandle> vm(std::move(*launched));
    const fs::path console = vm->run_dir / "console.log";
    (void)read_output(*vm);
    auto waited = rt.block_on(within(std::chrono::seconds(10), wait_vm(*vm)));
    ASSERT_TRUE(waited && *waited);
    std::string kept;
    testing::wait_until([&] { return (kept = testing::read_file(console)).ends_with("flood end\n"); });
    EXPECT_TRUE(kept.ends_with("flood 299999\nflood end\n"));
    EXPECT_LT(kept.size(), 2u * limits.log_bytes_kept);
    (void)rt.block_on(delete_tap_device("tap-vmtest"));
  });
}

// Removing a leftover TAP that is not there says nothing; only the tool's
// complaint about something else reaches the user.
TEST(TapRemoval, QuietUnlessTheToolComplainsOfSomethingElse) {
  struct Case {
    ExitStatus status;
    std::string err;
    std::optional<std::string> shown;
  } cases[] = {
      {{0, std::nullopt}, "", std::nullopt},
      {{1, std::nullopt}, "Cannot find device \"tap-x\"\n", std::nullopt},
      {{2, std::nullopt}, "RTNETLINK answers: Operation not permitted\n",
       "[fc] removing TAP device tap-x: RTNETLINK answers: Operation not permitted"},
      {{std::nullopt, 9}, "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tap_removal_complaint("tap-x", c.status, c.err), c.shown) << c.err;
}

TEST(LaunchVm, FailuresBeforeTheMonitorStarts) {
  SKIP_UNLESS_GUESTS_BOOT();
  testing::run_in_private_netns([] {
    GuestFixture g;
    auto& rt = testing::test_runtime();
    VmConfig config = g.config("{}");
    const fs::path run_dir = g.dir / "tmp/retort-fc-vmtest";

    testing::write_file(g.dir / "seed", "a file, not a directory");
    auto not_dir = rt.block_on(launch_vm(config, testing::firecracker_standin_path(), quick_limits()));
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error().chain_text(), "create workspace ext4: Not a directory (os error 20)");
    fs::remove(g.dir / "seed");

    // The empty disk is sparse: the full size, almost nothing on disk.
    {
      auto disk = rt.block_on(prepare_vm_disk(config));
      ASSERT_TRUE(disk) << disk.error().chain_text();
      EXPECT_EQ(disk->run_dir(), run_dir);
      EXPECT_EQ(fs::file_size(run_dir / "workspace.ext4"), 64u << 20);
      struct stat st;
      ASSERT_EQ(::stat((run_dir / "workspace.ext4").c_str(), &st), 0);
      EXPECT_LT(st.st_blocks * 512, 16 << 20);
    }
    // A disk never handed to a launch takes its directory with it.
    EXPECT_FALSE(fs::exists(run_dir));

    auto missing = rt.block_on(launch_vm(config, g.dir / "no-such-firecracker", quick_limits()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain_text(), "spawn firecracker: No such file or directory (os error 2)");

    // The kernel and the root file system are opened here and handed over by
    // descriptor: only a file or block device, and only one the acting user may read.
    {
      TempDir files;
      ::chmod(g.dir.path().c_str(), 0755);
      ::chmod(files.path().c_str(), 0755);
      ASSERT_EQ(::mkfifo((files / "fifo").c_str(), 0644), 0);
      testing::write_file(files / "root-only.ext4", "secret", 0600);
      testing::ScratchUser user("fv", files / "home");
      ASSERT_TRUE(user.ok()) << user.error();
      struct Case {
        std::string kernel, rootfs;
        bool as_user;
        std::string error;
      } cases[] = {
          {"fifo", "", false, "open kernel {files}/fifo: not a regular file or block device"},
          {"", "fifo", false, "open root file system {files}/fifo: not a regular file or block device"},
          {"", "root-only.ext4", true, "open root file system {files}/root-only.ext4: Permission denied (os error 13)"},
          {"missing", "", false, "open kernel {files}/missing: No such file or directory (os error 2)"},
      };
      for (const auto& c : cases) {
        VmConfig bad = config;
        if (!c.kernel.empty()) bad.kernel = files / c.kernel;
        if (!c.rootfs.empty()) bad.rootfs = files / c.rootfs;
        if (c.as_user) set_acting_user(ActingUser{UserIds{user.uid(), user.gid(), {user.gid()}}, user.home()});
        fs::remove_all(run_dir);
        auto refused = rt.block_on(launch_vm(bad, testing::firecracker_standin_path(), quick_limits()));
        set_acting_user(std::nullopt);
        ASSERT_FALSE(refused) << c.error;
        std::string want = c.error;
        want.replace(want.find("{files}"), 7, files.path().string());
        EXPECT_EQ(refused.error().chain_text(), want);
        EXPECT_FALSE(fs::exists(run_dir)) << c.error;
      }
      // With the user's ids, a file the user may read is taken.
      set_acting_user(ActingUser{UserIds{user.uid(), user.gid(), {user.gid()}}, user.home()});
      auto readable = rt.block_on(launch_vm(config, files / "no-such-firecracker", quick_limits()));
      set_acting_user(std::nullopt);
      ASSERT_FALSE(readable);
      EXPECT_EQ(readable.error().chain_text(), "spawn firecracker: No such file or directory (os error 2)");

      // The seed is read with the user's ids: a file only root may read (a hard
      // link the user planted) fails the copy and its content never reaches the
      // disk; the user's own files do, and the disk is root's again afterwards.
      const fs::path seed = files / "user-seed";
      fs::create_directories(seed);
      testing::write_file(seed / "mine.txt", "the user's own\n");
      ASSERT_EQ(::chown(seed.c_str(), user.uid(), user.gid()), 0);
      ASSERT_EQ(::chown((seed / "mine.txt").c_str(), user.uid(), user.gid()), 0);
      VmConfig seeded = config;
      seeded.workspace_dir = seed;
      const fs::path image = run_dir / "workspace.ext4";
      testing::write_file(seed / "linked", "root-only-seed-content", 0600);
      set_acting_user(ActingUser{UserIds{user.uid(), user.gid(), {user.gid()}}, user.home()});
      auto leaked = rt.block_on(launch_vm(seeded, files / "no-such-firecracker", quick_limits()));
      set_acting_user(std::nullopt);
      ASSERT_FALSE(leaked);
      EXPECT_EQ(leaked.error().chain_text(), "create workspace ext4: mkfs.ext4 -d failed");
      if (fs::exists(image)) {
        EXPECT_EQ(testing::read_file(image).find("root-only-seed-content"), std::string::npos);
      }

      fs::remove(seed / "linked");
      set_acting_user(ActingUser{UserIds{user.uid(), user.gid(), {user.gid()}}, user.home()});
      auto copied = rt.block_on(launch_vm(seeded, files / "no-such-firecracker", quick_limits()));
      set_acting_user(std::nullopt);
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error().chain_text(), "spawn firecracker: No such file or directory (os error 2)");
      auto shown = run_output_blocking(Command("debugfs", {"-R", "cat /mine.txt", image.string()}));
      ASSERT_TRUE(shown);
      EXPECT_EQ(shown->out, "the user's own\n");
      struct stat disk;
      ASSERT_EQ(::stat(image.c_str(), &disk), 0);
      EXPECT_EQ(disk.st_uid, 0u);
      EXPECT_EQ(disk.st_mode & 07777, 0600u);
    }

    // A link planted at the directory's name is removed, never followed.
    fs::remove_all(run_dir);
    fs::create_directories(g.dir / "victim");
    testing::write_file(g.dir / "victim/keep", "keep");
    fs::create_directory_symlink(g.dir / "victim", run_dir);
    auto relinked = rt.block_on(launch_vm(config, g.dir / "no-such-firecracker", quick_limits()));
    ASSERT_FALSE(relinked);
    EXPECT_TRUE(fs::exists(g.dir / "victim/keep"));
    EXPECT_FALSE(fs::exists(g.dir / "victim/workspace.ext4"));
    EXPECT_FALSE(fs::is_symlink(run_dir));
  });
}

}  // namespace
}  // namespace retort
