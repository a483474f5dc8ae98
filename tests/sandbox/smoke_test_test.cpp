#include "sandbox/smoke_test.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "guest_image.hpp"
#include "netns.hpp"
#include "run_binary.hpp"
#include "stand_ins.hpp"
#include "test_paths.hpp"
#include "wait_until.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(SmokeFlags, Parsing) {
  struct Case {
    std::vector<std::string> words;
    std::string outcome;  // "kernel|rootfs|firecracker" or the error
  } cases[] = {
      {{}, "--kernel is required"},
      {{"--rootfs", "r", "--kernel", "k"}, "k|r|firecracker"},
      {{"--kernel", "a", "--kernel", "b", "--rootfs", "r"}, "b|r|firecracker"},
      {{"--kernel", "k", "--rootfs", "--firecracker"}, "k|--firecracker|firecracker"},
      {{"--kernel", "k", "--rootfs", "r", "--firecracker", "/opt/fc"}, "k|r|/opt/fc"},
      {{"--kernel", "k", "--rootfs"}, "unknown flag: --rootfs"},
      {{"--kernel", "k", "--rootfs", "r", "--verbose"}, "unknown flag: --verbose"},
      {{"--kernel", "k"}, "--rootfs is required"},
      {{"--rootfs", "r"}, "--kernel is required"},
      {{"-k", "x"}, "unknown flag: -k"},
  };
  for (const auto& c : cases) {
    auto flags = parse_smoke_flags(c.words);
    std::string got = flags ? flags->kernel.string() + "|" + flags->rootfs.string() + "|" + flags->firecracker.string()
                            : flags.error().chain_text();
    EXPECT_EQ(got, c.outcome) << ::testing::PrintToString(c.words);
  }
}

TEST(SmokeTestCommand, FailuresBeforeAnyDevice) {
  testing::StandInPath path;
  path.add("ip", "exit 1\n");
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{}, "smoke-test failed: --kernel is required\n"},
      {{"--kernel", "k", "--rootfs"}, "smoke-test failed: unknown flag: --rootfs\n"},
      {{"--kernel", "k", "--rootfs", "r", "--verbose"}, "smoke-test failed: unknown flag: --verbose\n"},
      // The stand-in `ip` fails: nothing touches a real network device.
      {{"--kernel", "k", "--rootfs", "r"}, "smoke-test failed: create smoke TAP: ip tuntap add failed\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"sandbox-smoke-test"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto run = testing::run_binary(args);
    EXPECT_EQ(run.code, 1) << c.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out.find("PASS"), std::string::npos);
  }
}

testing::BinaryOptions with_env(std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  testing::BinaryOptions options;
  options.env = std::move(env);
  options.timeout_seconds = 90;
  return options;
}

// The test's TAP devices: every "tap-smoke" device but the planted one.
std::string own_taps() {
  auto out = run_output_blocking(Command("ip", {"-o", "link", "show"}));
  std::string found;
  std::istringstream lines(out ? out->out : "");
  for (std::string line; std::getline(lines, line);) {
    if (line.find("tap-smoke") != std::string::npos && line.find("tap-smoke01") == std::string::npos) found += line;
  }
  return found;
}

// Entries of `dir` whose names start with `prefix`.
std::vector<fs::path> entries_named(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().native().starts_with(prefix)) found.push_back(e.path());
  }
  return found;
}

TEST(SmokeTestCommand, PassesEndToEndAndLeavesNothing) {
  if (auto why = testing::guest_boot_unavailable(); !why.empty()) GTEST_SKIP() << why;
  testing::run_in_private_netns([] {
    TempDir dir;
    fs::path rootfs = testing::make_guest_image(dir.path());
    testing::write_file(dir / "vmlinux", "kernel");
    fs::create_directories(dir / "tmp");
    // What another user of the machine could plant under foreseeable names: a
    // device, a seed directory holding a file, a VM directory. None of it is
    // the test's, and none of it is used or removed.
    ASSERT_TRUE(run_output_blocking(Command("ip", {"tuntap", "add", "dev", "tap-smoke01", "mode", "tap"}))->status.success());
    testing::write_file(dir / "tmp/retort-smoke-workspace/planted", "planted");
    testing::write_file(dir / "tmp/retort-fc-smoke01/planted", "planted");
    // The arguments of every mkfs.ext4, one a line (a random temporary name may
    // hold "-d"): a seeded disk is made with "-d".
    const auto mkfs = find_in_path("mkfs.ext4", std::getenv("PATH"));
    ASSERT_TRUE(mkfs);
    testing::StandInPath path;
    path.add("mkfs.ext4", "printf '%s\\n' \"$@\" >> " + (dir / "mkfs.log").native() + "\nexec " + *mkfs + " \"$@\"\n");
    auto planted_untouched = [&] {
      EXPECT_EQ(testing::read_file(dir / "tmp/retort-smoke-workspace/planted"), "planted");
      EXPECT_EQ(testing::read_file(dir / "tmp/retort-fc-smoke01/planted"), "planted");
      auto link = run_output_blocking(Command("ip", {"link", "show", "tap-smoke01"}));
      EXPECT_TRUE(link && link->status.success());
    };

    const std::string standin = testing::firecracker_standin_path().string();
    auto run = testing::run_binary({"sandbox-smoke-test", "--kernel", (dir / "vmlinux").string(), "--rootfs",
                                    rootfs.string(), "--firecracker", standin},
                                   with_env({{"TMPDIR", (dir / "tmp").string()}}));
    EXPECT_EQ(run.code, 0) << run.err;
    // `ip` may write between the lines; here it writes nothing.
    EXPECT_EQ(run.out,
              "retort sandbox-smoke-test\n"
              "  kernel:      " + (dir / "vmlinux").string() + "\n"
              "  rootfs:      " + rootfs.string() + "\n"
              "  firecracker: " + standin + "\n"
              "[1/4] Starting Firecracker VM\u2026\n"
              "[2/4] Waiting for 'hello world' on stdout vsock\u2026\n"
              "[3/4] Sending 'pause' then 'resume' over control vsock\u2026\n"
              "[4/4] Sending 'stop' over control vsock\u2026\n"
              "PASS\n");
    EXPECT_NE(run.err.find("[fc] creating workspace ext4 (128 MiB)\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("[fc] spec sent to guest (96 bytes)\n"), std::string::npos) << run.err;
    // The planted file did not reach the guest's disk: its workspace was empty.
    const std::string mkfs_args = "\n" + testing::read_file(dir / "mkfs.log");
    EXPECT_EQ(mkfs_args.find("\n-d\n"), std::string::npos) << mkfs_args;
    EXPECT_EQ(own_taps(), "");
    planted_untouched();
    // Nothing of the test's own is left: only what was planted.
    EXPECT_EQ(entries_named(dir / "tmp", "retort-").size(), 2u);
    EXPECT_TRUE(testing::wait_until([&] {
      auto out = run_output_blocking(Command("losetup", {"-j", rootfs.string()}));
      return out && out->out.empty();
    })) << "a loop device still holds the root file system";

    // A control channel that Firecracker refuses: the failure line comes after the release.
    auto refused = testing::run_binary({"sandbox-smoke-test", "--kernel", (dir / "vmlinux").string(), "--rootfs",
                                        rootfs.string(), "--firecracker", standin},
                                       with_env({{"TMPDIR", (dir / "tmp").string()}, {"RETORT_STANDIN_CONNECT_CLOSE", "1"}}));
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(refused.err.ends_with("smoke-test failed: connect control vsock: vsock CONNECT rejected: \n")) << refused.err;
    EXPECT_EQ(own_taps(), "");
    // The monitor is gone; its logs stay for diagnosis.
    auto vm_dirs = entries_named(dir / "tmp", "retort-fc-smoke");
    ASSERT_EQ(vm_dirs.size(), 2u);
    int logs = 0;
    for (const auto& d : vm_dirs) logs += fs::exists(d / "console.log");
    EXPECT_EQ(logs, 1);
    planted_untouched();

    auto missing = testing::run_binary({"sandbox-smoke-test", "--kernel", (dir / "vmlinux").string(), "--rootfs",
                                        rootfs.string(), "--firecracker", (dir / "nothing-here").string()},
                                       with_env({{"TMPDIR", (dir / "tmp").string()}}));
    EXPECT_EQ(missing.code, 1);
    EXPECT_TRUE(missing.err.ends_with("smoke-test failed: spawn firecracker: No such file or directory (os error 2)\n"))
        << missing.err;
    EXPECT_EQ(own_taps(), "");
    planted_untouched();

    // A UNIX socket's path holds at most 107 bytes; TMPDIR may be longer.
    const fs::path long_tmp = dir / std::string(200 - dir.path().native().size() - 1, 't');
    ASSERT_EQ(long_tmp.native().size(), 200u);
    fs::create_directories(long_tmp);
    auto long_run = testing::run_binary({"sandbox-smoke-test", "--kernel", (dir / "vmlinux").string(), "--rootfs",
                                         rootfs.string(), "--firecracker", standin},
                                        with_env({{"TMPDIR", long_tmp.string()}}));
    EXPECT_EQ(long_run.code, 0) << long_run.err;
    EXPECT_TRUE(long_run.out.ends_with("PASS\n")) << long_run.out;
    EXPECT_EQ(entries_named(long_tmp, "retort-fc-").size(), 0u);
    EXPECT_EQ(own_taps(), "");
  });
}

}  // namespace
}  // namespace retort
