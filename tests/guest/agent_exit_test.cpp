// The guest init ends the run at its agent's exit, end to end: the built
// `retort-core run` with the stand-in Firecracker monitor and a busybox guest,
// in a network namespace of the test's own. What the agent left running in the
// guest holds the run no longer than a short while after the agent's exit.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/json_out.hpp"
#include "guest_image.hpp"
#include "host_run.hpp"
#include "netns.hpp"
#include "scratch_user.hpp"
#include "test_paths.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(GuestAgentExit, EndsTheRunWhateverTheAgentLeftRunning) {
  if (auto why = testing::guest_boot_unavailable(); !why.empty()) GTEST_SKIP() << why;
  testing::run_in_private_netns([] {
    testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    testing::ScratchUser user("gx", dir / "home");
    ASSERT_TRUE(user.ok()) << user.error();
    const fs::path rootfs = testing::make_guest_image(dir / "image");
    testing::write_file(dir / "vmlinux", "kernel");
    fs::create_directories(dir / "tmp");
    struct Case {
      const char* name;
      const char* script;
      const char* run_ended;
      const char* output;
    } cases[] = {
        {"a background process holding the streams", "sleep 30 & echo started",
         R"({"exit_code":0,"reason":"agent_exit"})", "started\n"},
        {"a background process without the streams, exit 3", "sleep 30 >/dev/null 2>&1 & echo started; exit 3",
         R"({"exit_code":3,"reason":"agent_exit"})", "started\n"},
        {"one that ignores SIGTERM, and output after the agent's exit",
         "(trap '' TERM; sleep 0.2; echo later; exec sleep 30) & echo started",
         R"({"exit_code":0,"reason":"agent_exit"})", "started\nlater\n"},
    };
    for (const auto& c : cases) {
      Json spec = {{"adapter", "plain"},     {"cmd", Json::array({"sh", "-c", c.script})},
                   {"stop-grace-seconds", 1}, {"wall-clock-seconds", 60},
                   {"memory-mb", 256},        {"vcpus", 1},
                   {"workspace-disk-mb", 64}};
      testing::BinaryOptions opts;
      opts.env = {{"TMPDIR", (dir / "tmp").string()}, {"SUDO_USER", std::nullopt}, {"SUDO_UID", std::nullopt},
                  {"SUDO_GID", std::nullopt},         {"RETORT_KERNEL", std::nullopt},
                  {"RETORT_DNS_UPSTREAM", "127.0.0.1:9"}};
      opts.timeout_seconds = 90;
      testing::HostRunFixture runner;
      auto start = std::chrono::steady_clock::now();
      testing::HostRun run = runner.run_spec(
          spec, opts,
          {"--as-user", user.name(), "--kernel", (dir / "vmlinux").string(), "--rootfs", rootfs.string(),
           "--firecracker", testing::firecracker_standin_path().string()});
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(run.bin.code, 0) << c.name << "\n" << run.bin.err;
      EXPECT_EQ(run.run_ended(), c.run_ended) << c.name << "\n" << run.bin.err;
      std::string out;
      for (const auto& text : run.output("stdout")) out += text;
      EXPECT_EQ(out, c.output) << c.name;
      // The guest ended what the agent left, and the record says how much.
      ASSERT_GE(run.events.size(), 2u) << c.name;
      const Json& warning = run.events[run.events.size() - 2];
      EXPECT_EQ(warning.value("type", ""), "run_warning") << c.name;
      EXPECT_EQ(warning.value("reason", ""), "agent_left_processes") << c.name;
      EXPECT_EQ(warning.value("count", 0), 1) << c.name;
      // A boot alone can take several seconds on a busy machine; what the
      // agent left would hold the run for 30.
      EXPECT_LT(took, 25s) << c.name;
      // The microVM, and with it everything of the guest, is gone.
      EXPECT_TRUE(fs::is_empty(dir / "tmp")) << c.name;
    }
  });
}

}  // namespace
}  // namespace retort
