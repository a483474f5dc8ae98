// End-to-end sandboxed runs: the built `retort-core run` with the stand-in
// Firecracker monitor and a busybox guest, inside a network namespace of the
// test's own. After every run nothing of it may be left: TAP, nftables table,
// firewall rule, loop device, VM directory or process.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <asio.hpp>
#include <asio/ip/tcp.hpp>

#include "base/json_out.hpp"
#include "base/unique_fd.hpp"
#include "ended_process.hpp"
#include "fixture_http.hpp"
#include "guest_image.hpp"
#include "host_run.hpp"
#include "kernel_log.hpp"
#include "netns.hpp"
#include "run_binary.hpp"
#include "sandbox/egress.hpp"
#include "sandbox/sandbox_net.hpp"
#include "stand_ins.hpp"
#include "scratch_user.hpp"
#include "test_paths.hpp"
#include "vm/harvest_child.hpp"
#include "wait_until.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BinaryOptions;
using testing::HostRun;
using testing::TempDir;

// One guest image, kernel file and user for every run of a test.
class SandboxBench {
 public:
  // `guest_programs`: host programs the guest gets as well (`guest_program_path`).
  explicit SandboxBench(const std::vector<fs::path>& guest_programs = {})
      : user_("sbx", prepared(dir_.path()) / "home") {
    rootfs_ = testing::make_guest_image(dir_.path() / "image", guest_programs);
    testing::write_file(dir_ / "vmlinux", "kernel");
    fs::create_directories(dir_ / "tmp");
  }

  BinaryOptions options(std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) const {
    BinaryOptions opts;
    opts.env = {{"TMPDIR", (dir_ / "tmp").string()},
                {"SUDO_USER", std::nullopt},
                {"SUDO_UID", std::nullopt},
                {"SUDO_GID", std::nullopt},
                {"RETORT_KERNEL", std::nullopt},
                {"RETORT_DNS_UPSTREAM", "127.0.0.1:9"}};
    opts.env.insert(opts.env.end(), env.begin(), env.end());
    opts.timeout_seconds = 60;
    return opts;
  }

  // `script` run by the guest's sh, over a spec with a 1-second grace period.
  HostRun run(const std::string& script, const Json& members = Json::object(), BinaryOptions opts = {},
              bool default_opts = true, const std::vector<std::string>& extra_args = {}) {
    Json spec = {{"adapter", "plain"},
                 {"cmd", Json::array({"sh", "-c", script})},
                 {"stop-grace-seconds", 1},
                 {"wall-clock-seconds", 30},
                 {"memory-mb", 256},
                 {"vcpus", 1},
                 {"workspace-disk-mb", 64}};
    spec.update(members);
    if (default_opts) {
      BinaryOptions given = std::move(opts);
      opts = options(std::move(given.env));
      opts.replies = std::move(given.replies);
      opts.close_stdout_after_replies = given.close_stdout_after_replies;
      opts.while_output_stalled = std::move(given.while_output_stalled);
      opts.cwd = std::move(given.cwd);
    }
    testing::HostRunFixture runner;
    std::vector<std::string> args = {"--as-user", user_.name(), "--kernel", (dir_ / "vmlinux").string(), "--rootfs",
                                     rootfs_.string(), "--firecracker", testing::firecracker_standin_path().string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return runner.run_spec(spec, opts, args);
  }

  // A host run of `script`, by the program as root for the bench's user.
  HostRun host_run(const std::string& script, std::vector<BinaryOptions::Reply> replies) {
    Json spec = {{"adapter", "plain"},
                 {"cmd", Json::array({"sh", "-c", script})},
                 {"stop-grace-seconds", 1},
                 {"wall-clock-seconds", 300}};
    BinaryOptions opts = options();
    opts.replies = std::move(replies);
    testing::HostRunFixture runner;
    return runner.run_spec(spec, opts, {"--as-user", user_.name()});
  }

  // The runs' TMPDIR.
  fs::path tmp_dir() const { return dir_ / "tmp"; }

  // The stand-in monitors running in this network namespace (other tests run
  // their own meanwhile).
  std::vector<pid_t> monitor_pids() const {
    std::vector<pid_t> found;
    const std::string standin = fs::canonical(testing::firecracker_standin_path()).string();
    const auto own_netns = fs::read_symlink("/proc/self/ns/net");
    for (const auto& proc : fs::directory_iterator("/proc")) {
      std::error_code ec, ns_ec;
      auto exe = fs::read_symlink(proc.path() / "exe", ec);
      auto netns = fs::read_symlink(proc.path() / "ns/net", ns_ec);
      if (!ec && !ns_ec && exe.string() == standin && netns == own_netns)
        found.push_back(std::stoi(proc.path().filename().string()));
    }
    return found;
  }

  // The same, described; empty when there are none.
  std::string monitors() const {
    std::string left;
    for (pid_t pid : monitor_pids()) left += "process " + std::to_string(pid) + "\n";
    return left;
  }

  // Everything a run may leave behind, described; empty when nothing is.
  std::string leftovers() const {
    std::string left;
    auto links = run_output_blocking(Command("ip", {"-o", "link", "show"}));
    if (links && links->out.find("tap-") != std::string::npos) left += "TAP: " + links->out;
    auto tables = run_output_blocking(Command("nft", {"list", "tables"}));
    if (tables && tables->out.find("retort-") != std::string::npos) left += "table: " + tables->out;
    auto rules = run_output_blocking(Command("iptables", {"-S", "INPUT"}));
    if (rules && rules->out.find("tap-") != std::string::npos) left += "firewall rule: " + rules->out;
    for (const auto& entry : fs::directory_iterator(dir_ / "tmp")) left += "VM dir: " + entry.path().string() + "\n";
    // The loop devices clear themselves a little after the guest's mounts go.
    for (int i = 0; i < 100; ++i) {
      auto loops = run_output_blocking(Command("losetup", {"-j", rootfs_.string()}));
      if (loops && loops->out.empty()) break;
      if (i == 99) left += "loop device\n";
      std::this_thread::sleep_for(50ms);
    }
    return left + monitors();
  }

 private:
  // The account's home goes below the test's directory, which it must pass through.
  static const fs::path& prepared(const fs::path& dir) {
    ::chmod(dir.c_str(), 0755);
    return dir;
  }

  TempDir dir_;
  testing::ScratchUser user_;
  fs::path rootfs_;
};

std::vector<std::string> event_types(const HostRun& run) {
  std::vector<std::string> types;
  for (const auto& ev : run.events) types.push_back(ev.value("type", "?"));
  return types;
}

std::string all_output(const HostRun& run, const std::string& stream) {
  std::string text;
  for (const auto& t : run.output(stream)) text += t;
  return text;
}

// The "reason" of every "run_warning", in order, and where "run_ended" fell
// among them ("run_ended" itself is listed too).
std::vector<std::string> warnings_and_end(const HostRun& run) {
  std::vector<std::string> found;
  for (const auto& ev : run.events) {
    const std::string type = ev.value("type", "");
    if (type == "run_warning") found.push_back(ev.value("reason", "?"));
    if (type == "run_ended") found.push_back("run_ended");
  }
  return found;
}

void skip_unless_bootable() {
  if (auto why = testing::guest_boot_unavailable(); !why.empty()) GTEST_SKIP() << why;
}

// An agent that cleans up when stopped, a while, and says so.
constexpr const char* kCleanupAgent =
    "trap 'sleep 1; echo cleaned up; exit 7' TERM; echo ready; while :; do sleep 0.1; done";

TEST(SandboxRun, OutputAndControlEndToEnd) {
  skip_unless_bootable();
  testing::run_in_private_netns([] {
    SandboxBench bench;
    struct Case {
      std::string name;
      std::string script;
      Json members;
      std::vector<std::pair<std::string, std::optional<std::string>>> env;
      std::vector<BinaryOptions::Reply> replies;
      std::string run_ended;
      std::string stderr_has;
      std::string stdout_has = "";
      // The run's warnings, before its end.
      std::vector<std::string> warnings = {"run_ended"};
    } cases[] = {
        {"agent exit", "echo hello; printf 'abc\\r\\n' >&2; printf 'last'", Json::object(), {}, {},
         R"({"exit_code":0,"reason":"agent_exit"})", ""},
        // The guest reports how its agent ended, as the host road records it.
        {"agent fails", "echo 'API Error' >&2; exit 3", Json::object(), {}, {}, R"({"exit_code":3,"reason":"agent_exit"})",
         ""},
        {"agent crashes", "kill -SEGV $$", Json::object(), {}, {}, R"({"reason":"killed"})", ""},
        // Exits on the stop with a code of its own.
        {"stop obeyed", "trap 'exit 0' TERM; echo ready; while :; do sleep 0.1; done", Json::object(), {},
         {{"ready", "{\"op\":\"stop\"}\n"}}, R"({"exit_code":0,"reason":"stopped"})", ""},
        {"stop", "echo ready; sleep 300", Json::object(), {}, {{"ready", "{\"op\":\"stop\"}\n"}},
         R"({"reason":"stopped"})", ""},
        {"kill", "echo ready; sleep 300", Json::object(), {}, {{"ready", "{\"op\":\"kill\"}\n"}},
         R"({"reason":"killed"})", ""},
        {"pause and resume", "echo ready; sleep 1; echo done", Json::object(), {},
         {{"ready", "{\"op\":\"pause\"}\n{\"op\":\"resume\"}\n{\"op\":\"timeout\"}\n"}},
         R"({"exit_code":0,"reason":"agent_exit"})", ""},
        {"wall clock", "echo ready; sleep 300", {{"wall-clock-seconds", 1}}, {}, {}, R"({"reason":"timeout"})", ""},
        // The guest never hears "stop": its grace period sends "kill", and the
        // host ends the microVM itself one grace period later.
        // A microVM killed says nothing of its agent: the record tells it apart
        // from an agent that ended. It leaves its disk as its guest had it,
        // not unmounted, what the agent wrote last perhaps not yet on it: the
        // record says that too.
        {"stop ignored", "echo work > f; echo ready; sleep 300", Json::object(),
         {{"RETORT_STANDIN_DEAF_CONTROL", "1"}, {"RETORT_STANDIN_UNCLEAN_KILL", "1"}},
         {{"ready", "{\"op\":\"stop\"}\n"}}, R"({"reason":"killed"})", "killing Firecracker", "",
         {"workspace_disk_unclean", "no_exit_status", "run_ended"}},
        {"kill ignored", "echo ready; sleep 300", Json::object(),
         {{"RETORT_STANDIN_DEAF_CONTROL", "1"}, {"RETORT_STANDIN_UNCLEAN_KILL", "1"}},
         {{"ready", "{\"op\":\"kill\"}\n"}}, R"({"reason":"killed"})",
         "[fc] WARNING: workspace disk was not unmounted: its journal holds writes not yet in place", "",
         {"workspace_disk_unclean", "no_exit_status", "run_ended"}},
        {"microVM left running", "echo ready", Json::object(), {{"RETORT_STANDIN_LINGER", "1"}}, {},
         R"({"exit_code":0,"reason":"agent_exit"})", "after its output ended; killing Firecracker"},
        // Output the guest announced never comes: the host goes on without it
        // once none has come for a while, and says so.
        {"output lost on the way", "echo hello", Json::object(), {{"RETORT_STANDIN_LOSE_PORT", "5001"}}, {},
         R"({"exit_code":0,"reason":"agent_exit"})",
         "[fc] WARNING: no output came for 10s after 0 of the 6 bytes of standard output", "",
         {"output_incomplete", "run_ended"}},
        // The guest announces output it never writes and outlives the wall
        // clock: the kill that ends it says the output came short.
        {"output announced, never written, past the time limit", "echo hello",
         {{"wall-clock-seconds", 3}, {"stop-grace-seconds", 4}}, {{"RETORT_STANDIN_OVERSTATE_OUTPUT", "100"}}, {},
         R"({"exit_code":0,"reason":"timeout"})",
         "[fc] WARNING: the microVM was killed after 6 of the 106 bytes of standard output", "",
         {"output_incomplete", "run_ended"}},
        // Output the guest writes after the end it announced is kept, and
        // the record says the guest's count was short of it.
        {"output past the announced end", "echo hello", Json::object(), {{"RETORT_STANDIN_LATE_OUTPUT", "late\n"}}, {},
         R"({"exit_code":0,"reason":"agent_exit"})",
         "[fc] WARNING: 5 bytes of standard output and 0 of standard error came after the 6 and 0", "late\n",
         {"output_past_end", "run_ended"}},
        // Something of the monitor holds the guest's channels and never passes
        // their end on: the host ends them itself a little after the monitor
        // has exited.
        {"channels held after the monitor exits", "echo ready", Json::object(),
         {{"RETORT_STANDIN_ORPHAN_CHANNELS", "1"}}, {}, R"({"exit_code":0,"reason":"agent_exit"})", ""},
        // Signals to the program stop the run, and the teardown still runs.
        {"SIGTERM to the program", "echo ready; sleep 300", Json::object(), {}, {{"ready", "", SIGTERM}},
         R"({"reason":"stopped"})", ""},
        // The agent outlives the stop; only the second signal, as "kill", ends it before the long grace.
        {"SIGINT, then SIGHUP", "trap '' TERM; echo ready; while :; do sleep 0.1; done", {{"stop-grace-seconds", 100}},
         {}, {{"ready", "", SIGINT}, {"", "", SIGHUP}}, R"({"reason":"killed"})", ""},
        // A terminal's Ctrl-C, its closing, or a kill of the whole job reach
        // every process of the program's group: the microVM must live on, so
        // that the agent gets its stop and its grace, as on the host road.
        {"SIGINT to the program's group", kCleanupAgent, {{"stop-grace-seconds", 20}}, {},
         {{"ready", "", SIGINT, true}}, R"({"exit_code":7,"reason":"stopped"})", "", "cleaned up\n"},
        {"SIGTERM to the program's group", kCleanupAgent, {{"stop-grace-seconds", 20}}, {},
         {{"ready", "", SIGTERM, true}}, R"({"exit_code":7,"reason":"stopped"})", "", "cleaned up\n"},
        {"SIGHUP to the program's group", kCleanupAgent, {{"stop-grace-seconds", 20}}, {},
         {{"ready", "", SIGHUP, true}}, R"({"exit_code":7,"reason":"stopped"})", "", "cleaned up\n"},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      BinaryOptions opts;
      opts.env = c.env;
      opts.replies = c.replies;
      auto start = std::chrono::steady_clock::now();
      HostRun run = bench.run(c.script, c.members, opts);
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(run.bin.code, 0) << run.bin.err;
      EXPECT_EQ(run.run_ended(), c.run_ended) << run.bin.err;
      EXPECT_NE(run.bin.err.find(c.stderr_has), std::string::npos) << run.bin.err;
      // A run's boot alone can take many seconds on a loaded machine; the
      // sleeping agents would hold it for 300.
      EXPECT_LT(took, 45s) << "the agent outlived its end";
      EXPECT_EQ(bench.leftovers(), "");
      EXPECT_TRUE(run.stdout_matches_transcript());
      // No false alarms: the end of the egress tasks and the removal of a
      // leftover TAP that is not there are no failures.
      EXPECT_EQ(run.bin.err.find("failed"), std::string::npos) << run.bin.err;
      EXPECT_EQ(run.bin.err.find("Cannot find device"), std::string::npos) << run.bin.err;
      if (c.name == "agent exit") {
        EXPECT_EQ(all_output(run, "stdout"), "hello\nlast\n");
        EXPECT_EQ(all_output(run, "stderr"), "abc\n");
      }
      EXPECT_NE(all_output(run, "stdout").find(c.stdout_has), std::string::npos) << all_output(run, "stdout");
      EXPECT_EQ(warnings_and_end(run), c.warnings) << run.bin.out;
    }
  });
}

// Once the host has the agent's whole output it tells the guest so, which the
// guest waits for before it closes its channels and powers off: a grace period shorter than
// the guest's own wait for that never runs out on an agent that simply exits.
// Whether process `pid` has ended (a zombie has).
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return text.empty() || close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

// The pids on the line "pids A B ..." that a run's agent printed.
std::vector<pid_t> printed_pids(const HostRun& run) {
  std::vector<pid_t> pids;
  for (const auto& text : run.output("stdout")) {
    if (!text.starts_with("pids ")) continue;
    std::istringstream in(text.substr(5));
    for (pid_t pid; in >> pid;) pids.push_back(pid);
  }
  return pids;
}

// How many lines of `args`' output hold `part`.
size_t lines_with(std::vector<std::string> args, const std::string& part) {
  std::istringstream out(testing::run_tool(std::move(args)).out);
  size_t n = 0;
  for (std::string line; std::getline(out, line);) n += line.find(part) != std::string::npos;
  return n;
}

// A program killed outright (SIGKILL, the OOM killer, a crash) takes its run
// with it: neither the microVM nor the agent's processes on the host outlive
// it for more than a moment, whatever the run's time limits say. What the dead
// run left (its TAP, table and VM directory) is gone after the next run, and
// a live run beside them keeps all of its own.
TEST(SandboxRun, KilledProgramLeavesNothingRunning) {
  skip_unless_bootable();
  testing::run_in_private_netns([] {
    SandboxBench bench;
    {
      SCOPED_TRACE("sandboxed");
      BinaryOptions live_opts;
      live_opts.replies = {{"ready", ""}};
      live_opts.while_output_stalled = [&](pid_t live_pid) {
        const auto live_monitors = bench.monitor_pids();
        ASSERT_EQ(live_monitors.size(), 1u);
        BinaryOptions opts;
        opts.replies = {{"ready", "", SIGKILL}};
        HostRun run = bench.run("echo ready; sleep 300", {{"wall-clock-seconds", 300}}, opts);
        EXPECT_EQ(run.bin.signal, SIGKILL) << run.bin.err;
        EXPECT_TRUE(testing::wait_until([&] { return bench.monitor_pids() == live_monitors; }, 10s))
            << bench.monitors();
        HostRun next = bench.run("echo hello");
        EXPECT_EQ(next.run_ended(), R"({"exit_code":0,"reason":"agent_exit"})") << next.bin.err;
        // Only the live run's own: its monitor, its TAP, its table.
        EXPECT_EQ(bench.monitor_pids(), live_monitors);
        EXPECT_EQ(lines_with({"ip", "-o", "link", "show"}, "tap-"), 1u);
        EXPECT_EQ(lines_with({"nft", "list", "tables"}, "retort-"), 1u);
        ::kill(live_pid, SIGTERM);
      };
      HostRun live = bench.run("echo ready; sleep 300", {{"wall-clock-seconds", 300}}, live_opts);
      EXPECT_EQ(live.run_ended(), R"({"reason":"stopped"})") << live.bin.err;
      EXPECT_EQ(bench.leftovers(), "");
    }
    {
      SCOPED_TRACE("host, as root for a user");
      HostRun run = bench.host_run("sleep 300 & echo pids $$ $!; wait", {{"pids", "", SIGKILL}});
      EXPECT_EQ(run.bin.signal, SIGKILL) << run.bin.err;
      auto pids = printed_pids(run);
      ASSERT_EQ(pids.size(), 2u) << run.bin.out;
      EXPECT_TRUE(testing::wait_until([&] { return process_gone(pids[0]) && process_gone(pids[1]); }, 10s));
    }
  });
}

// The scratch of a harvest whose program was killed goes with the next
// sandboxed run, which says so; a live program's stays.
TEST(SandboxRun, DeadHarvestsScratchGoesWithTheNextRun) {
  skip_unless_bootable();
  testing::run_in_private_netns([] {
    SandboxBench bench;
    const auto dead = testing::ended_process();
    const fs::path dead_scratch =
        bench.tmp_dir() / fmt::format("retort-harvest-{}-{}-AbC123", dead.pid, dead.start_ticks);
    const fs::path live_scratch = bench.tmp_dir() / (harvest_scratch_prefix() + "AbC123");
    for (const auto& dir : {dead_scratch, live_scratch}) {
      testing::write_file(dir / ".git/HEAD", "ref: refs/heads/main\n");
      fs::permissions(dir, fs::perms::owner_all);
    }
    HostRun run = bench.run("echo hello");
    EXPECT_EQ(run.run_ended(), R"({"exit_code":0,"reason":"agent_exit"})") << run.bin.err;
    EXPECT_FALSE(fs::exists(dead_scratch));
    EXPECT_NE(run.bin.err.find("[fc] removed what a run that died left: harvest scratch directory " +
                               dead_scratch.string()),
              std::string::npos)
        << run.bin.err;
    EXPECT_TRUE(fs::exists(live_scratch / ".git/HEAD"));
    fs::remove_all(live_scratch);
  });
}

// A program that reaches its process limit once "run_started" is out cannot
// spawn its set-up's helpers, nor perhaps those of its teardown: it fails
// saying what failed, and whatever it could not remove it says, with how to
// remove it, and leaves recorded for the next run, which removes it.
TEST(SandboxRun, SetUpThatCannotSpawnLeavesNothingUnsaid) {
  skip_unless_bootable();
  const fs::path pids_root = "/sys/fs/cgroup/pids";
  if (!fs::exists(pids_root / "cgroup.procs")) GTEST_SKIP() << "no cgroup v1 pids controller here";
  testing::run_in_private_netns([&] {
    SandboxBench bench;
    const fs::path group = pids_root / fmt::format("retort-test-{}", ::getpid());
    ASSERT_TRUE(fs::create_directory(group));
    auto put = [&](const char* file, const std::string& text) {
      std::ofstream(group / file) << text << std::flush;
    };
    // The cgroup goes with the test, whatever way it ends: once its processes
    // have ended, which the limit lifted lets them do.
    struct Removal {
      fs::path group;
      ~Removal() {
        std::ofstream(group / "pids.max") << "max" << std::flush;
        EXPECT_TRUE(testing::wait_until([&] { return ::rmdir(group.c_str()) == 0 || errno == ENOENT; }))
            << group << ": " << std::strerror(errno);
      }
    } removal{group};
    BinaryOptions opts;
    // Stopped at once, so that the limit comes before its set-up.
    opts.replies = {{"run_started", "", SIGSTOP}};
    opts.while_output_stalled = [&](pid_t program) {
      put("cgroup.procs", std::to_string(program));
      std::ifstream current(group / "pids.current");
      std::string count;
      current >> count;
      put("pids.max", count);
      ::kill(program, SIGCONT);
    };
    HostRun run = bench.run("echo never", Json::object(), opts);
    EXPECT_NE(run.bin.code, 0) << run.bin.err;
    EXPECT_NE(run.bin.err.find(std::strerror(EAGAIN)), std::string::npos) << run.bin.err;
    if (std::string left = bench.leftovers(); !left.empty()) {
      EXPECT_NE(run.bin.err.find("remove it with"), std::string::npos) << left << run.bin.err;
    }
    HostRun next = bench.run("echo hello");
    EXPECT_EQ(next.run_ended(), R"({"exit_code":0,"reason":"agent_exit"})") << next.bin.err;
    EXPECT_EQ(bench.leftovers(), "");
  });
}

// A monitor that dies mid-run (a crash, a kill from outside, the OOM killer)
// is no agent that ended: the run fails as a supervisor error that names the
// monitor's end, and the last lines of its log outlive its VM directory.
TEST(SandboxRun, MonitorThatDiesMidRunIsASupervisorError) {
  skip_unless_bootable();
  testing::run_in_private_netns([] {
    SandboxBench bench;
    BinaryOptions opts;
    opts.replies = {{"ready", ""}};
    opts.while_output_stalled = [&](pid_t) {
      auto monitors = bench.monitor_pids();
      ASSERT_EQ(monitors.size(), 1u);
      {
        // Its own last words, through its log's pipe.
        std::ofstream log("/proc/" + std::to_string(monitors[0]) + "/fd/2");
        log << "monitor: last words\n";
      }
      ::kill(monitors[0], SIGKILL);
    };
    HostRun run = bench.run("echo ready; sleep 300", {{"wall-clock-seconds", 300}}, opts);
    EXPECT_EQ(run.bin.code, 1) << run.bin.err;
    EXPECT_EQ(run.run_ended(), R"({"reason":"supervisor_error"})") << run.bin.out;
    EXPECT_NE(run.bin.err.find("Firecracker exited before the guest reported how its agent ended (signal: 9 (SIGKILL))"),
              std::string::npos)
        << run.bin.err;
    EXPECT_NE(run.bin.err.find("monitor: last words"), std::string::npos) << run.bin.err;
    std::ifstream kept(run.run_dir / "firecracker.log");
    std::string log((std::istreambuf_iterator<char>(kept)), {});
    EXPECT_NE(log.find("monitor: last words"), std::string::npos) << log;
    EXPECT_EQ(bench.leftovers(), "");
  });
}

// A monitor that never answers InstanceStart holds the launch until its own
// time limit: the first stop signal ends it at once, with the run recorded as
// stopped and nothing left; so does one sent as soon as "run_started" is out,
// before the sandbox has set anything up.
TEST(SandboxRun, StopSignalEndsALaunchThatHangs) {
  skip_unless_bootable();
  testing::run_in_private_netns([] {
    SandboxBench bench;
    // A signal at "run_started" lands within milliseconds of the sandbox's
    // start, before or during its set-up: it is sent a few times.
    struct Case {
      int sig;
      bool at_run_started;
      int times;
    } cases[] = {{SIGINT, false, 1}, {SIGTERM, false, 1}, {SIGINT, true, 4}, {SIGTERM, true, 4}};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.sig) + (c.at_run_started ? " at run_started" : " once the monitor runs"));
      BinaryOptions opts;
      opts.env = {{"RETORT_STANDIN_HANG", "/actions"}};
      if (c.at_run_started) {
        opts.replies = {{"run_started", "", c.sig}};
      } else {
        opts.replies = {{"run_started", ""}};
        // Once the monitor runs, the launch is under way.
        opts.while_output_stalled = [&](pid_t program) {
          EXPECT_TRUE(testing::wait_until([&] { return !bench.monitor_pids().empty(); }));
          ::kill(program, c.sig);
        };
      }
      for (int n = 0; n < c.times; ++n) {
        HostRun run = bench.run("echo never", Json::object(), opts);
        EXPECT_EQ(run.bin.code, 0) << run.bin.err;
        EXPECT_EQ(run.run_ended(), R"({"reason":"stopped"})") << run.bin.err;
        EXPECT_NE(run.bin.err.find("stopped during the launch"), std::string::npos) << run.bin.err;
        EXPECT_EQ(run.bin.err.find("InstanceStart:"), std::string::npos) << "the launch ran to its own limit";
        EXPECT_TRUE(bench.monitor_pids().empty()) << bench.monitors();
        EXPECT_EQ(bench.leftovers(), "");
      }
    }
  });
}

TEST(SandboxRun, GuestPowersOffOnceTheHostHasItsOutput) {
  skip_unless_bootable();
  testing::run_in_private_netns([] {
    SandboxBench bench;
    HostRun run = bench.run("echo done", {{"stop-grace-seconds", 3}});
    EXPECT_EQ(run.bin.code, 0) << run.bin.err;
    EXPECT_EQ(run.run_ended(), R"({"exit_code":0,"reason":"agent_exit"})");
    EXPECT_EQ(all_output(run, "stdout"), "done\n");
    EXPECT_EQ(run.bin.err.find("killing Firecracker"), std::string::npos) << run.bin.err;
    EXPECT_EQ(bench.leftovers(), "");
  });
}

// The monitor drops what the host has not read of a channel 2 s after the
// guest has closed it. A reader of the transcript that stops for longer than
// the host waits for output the guest announced holds the host back, with the
// agent's last output still in the monitor: the guest keeps its channels open
// until the host says it has read every byte, and the host, which was behind
// and not the guest, neither gives up on the rest nor warns.
TEST(SandboxRun, NoOutputLostBehindAStalledReader) {
  skip_unless_bootable();
  testing::run_in_private_netns([] {
    SandboxBench bench;
    BinaryOptions opts;
    opts.replies = {{"start", ""}};
    // Long enough for a guest that gives the host a few seconds, and then the
    // monitor's 2, to close on it.
    opts.while_output_stalled = [](pid_t) { std::this_thread::sleep_for(10s); };
    // Just more than the host takes in while its transcript is stalled, so
    // that the agent still ends and the rest waits in the monitor.
    constexpr int kLines = 2400;
    const std::string line(999, '0');
    HostRun run = bench.run("echo start; yes \"$(printf '%0999d' 0)\" | head -n " + std::to_string(kLines) +
                                "; echo end >&2",
                            Json::object(), opts);
    EXPECT_EQ(run.bin.code, 0) << run.bin.err;
    auto out = run.output("stdout");
    ASSERT_EQ(out.size(), kLines + 1u) << run.bin.err;
    EXPECT_EQ(out.back(), line + "\n");
    EXPECT_EQ(all_output(run, "stderr"), "end\n");
    EXPECT_EQ(run.run_ended(), R"({"exit_code":0,"reason":"agent_exit"})");
    EXPECT_EQ(warnings_and_end(run), std::vector<std::string>{"run_ended"}) << run.bin.err;
    EXPECT_EQ(bench.leftovers(), "");
  });
}

// A workspace disk whose backing file the host cannot grow (TMPDIR on a small
// file system, which the guest fills) fails the guest's writes while its agent
// goes on and ends well: a run no harvest reads the disk of says so.
TEST(SandboxRun, ADiskWhoseWritesFailedIsWarnedOf) {
  skip_unless_bootable();
  testing::run_in_private_netns([] {
    SandboxBench bench;
    TempDir tmp;
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", tmp.path().c_str(), "tmpfs", 0, "size=12m"), 0);
    BinaryOptions opts;
    opts.env = {{"TMPDIR", tmp.path().string()}};
    HostRun run = bench.run("dd if=/dev/urandom of=big bs=1M count=40 2>/dev/null; sync; echo done", Json::object(),
                            opts);
    EXPECT_EQ(run.bin.code, 0) << run.bin.err;
    EXPECT_EQ(run.run_ended(), R"({"exit_code":0,"reason":"agent_exit"})") << run.bin.err;
    EXPECT_EQ(warnings_and_end(run), (std::vector<std::string>{"workspace_disk_unclean", "run_ended"})) << run.bin.out;
    EXPECT_NE(run.bin.err.find("[fc] WARNING: workspace disk"), std::string::npos) << run.bin.err;
    EXPECT_EQ(bench.leftovers(), "");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    ::umount2(tmp.path().c_str(), MNT_DETACH);
  });
}

// A UNIX socket's path holds at most 107 bytes, and the VM directory lies
// wherever TMPDIR says.
TEST(SandboxRun, AnyTemporaryDirectory) {
  skip_unless_bootable();
  testing::run_in_private_netns([] {
    SandboxBench bench;
    TempDir tmp;
    const fs::path long_tmp = tmp.path() / std::string(200 - tmp.path().native().size() - 1, 'd');
    ASSERT_EQ(long_tmp.native().size(), 200u);
    fs::create_directories(long_tmp);
    BinaryOptions opts;
    opts.env = {{"TMPDIR", long_tmp.string()}};
    HostRun run = bench.run("echo hello", Json::object(), opts);
    EXPECT_EQ(run.bin.code, 0) << run.bin.err;
    EXPECT_EQ(all_output(run, "stdout"), "hello\n");
    EXPECT_EQ(run.run_ended(), R"({"exit_code":0,"reason":"agent_exit"})") << run.bin.err;
    EXPECT_EQ(bench.leftovers(), "");
    EXPECT_TRUE(fs::is_empty(long_tmp));

    // A relative one, from the directory the program was started in.
    fs::create_directories(tmp / "relative");
    opts.env = {{"TMPDIR", "relative"}};
    opts.cwd = tmp.path().string();
    HostRun relative = bench.run("echo hello", Json::object(), opts);
    EXPECT_EQ(relative.run_ended(), R"({"exit_code":0,"reason":"agent_exit"})") << relative.bin.err;
    EXPECT_EQ(all_output(relative, "stdout"), "hello\n");
    EXPECT_TRUE(fs::is_empty(tmp / "relative"));
  });
}

TEST(SandboxRun, HostileOutputStaysBoundedAndSecretsRedacted) {
  skip_unless_bootable();
  testing::run_in_private_netns([] {
    SandboxBench bench;
    // 20,000 lines, one line of 5 MB holding the secret at its end, bytes that
    // are not UTF-8, and a secret printed on both streams.
    const std::string script =
        "seq 1 20000; head -c 5000000 /dev/zero | tr '\\000' a; echo \"$TOKEN\"; printf 'bad \\377\\n';"
        "echo \"token=$TOKEN\"; echo \"$TOKEN\" >&2; echo after";
    HostRun run = bench.run(script, {{"secrets", {{"TOKEN", "hunter2-value"}}}});
    EXPECT_EQ(run.bin.code, 0) << run.bin.err;
    auto out = run.output("stdout");
    ASSERT_EQ(out.size(), 20004u);
    EXPECT_EQ(out[0], "1\n");
    EXPECT_EQ(out[19999], "20000\n");
    // The long line is kept, as on the host road, not lost without a trace.
    EXPECT_EQ(out[20000], std::string(5000000, 'a') + "<redacted:TOKEN>\n");
    EXPECT_EQ(out[20001], "bad \xEF\xBF\xBD\n");
    EXPECT_EQ(out[20002], "token=<redacted:TOKEN>\n");
    EXPECT_EQ(out[20003], "after\n");
    EXPECT_EQ(all_output(run, "stderr"), "<redacted:TOKEN>\n");
    EXPECT_EQ(run.transcript.find("hunter2-value"), std::string::npos);
    EXPECT_EQ(run.bin.out.find("hunter2-value"), std::string::npos);
    EXPECT_EQ(run.run_ended(), R"({"exit_code":0,"reason":"agent_exit"})");
    EXPECT_EQ(bench.leftovers(), "");
  });
}

TEST(SandboxRun, EnforcementThatCannotStartFailsClosed) {
  skip_unless_bootable();
  testing::run_in_private_netns([] {
    SandboxBench bench;
    struct Case {
      std::string name;
      bool ports_taken;        // the namespace's one ephemeral port is held
      std::string nft_script;  // a stand-in `nft`, or empty
      std::string err;
    } cases[] = {
        {"proxy", true, "", "supervisor error: start the egress proxy listener: Address already in use (os error 98)\n"},
        {"nftables", false, "cat >/dev/null; exit 1\n", "supervisor error: load nftables table retort-"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      testing::StandInPath path;
      if (!c.nft_script.empty()) path.add("nft", c.nft_script);
      std::optional<asio::io_context> io;
      std::optional<asio::ip::tcp::acceptor> holder;
      if (c.ports_taken) {
        testing::run_tool({"sysctl", "-q", "-w", "net.ipv4.ip_local_port_range=40000 40000"});
        io.emplace();
        holder.emplace(*io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 40000));
      }
      HostRun run = bench.run("echo never");
      holder.reset();
      EXPECT_EQ(run.bin.code, 1);
      EXPECT_NE(run.bin.err.find(c.err), std::string::npos) << run.bin.err;
      EXPECT_EQ(run.bin.err.find("[fc] spawning firecracker"), std::string::npos) << run.bin.err;
      EXPECT_EQ(event_types(run), (std::vector<std::string>{"run_started", "run_ended"}));
      EXPECT_EQ(bench.leftovers(), "");
    }
  });
}

std::vector<Json> refusals(const HostRun& run) {
  std::vector<Json> found;
  for (const auto& ev : run.events) {
    if (ev.value("type", "") != "egress_denied") continue;
    found.push_back({{"destination", ev.value("destination", "")},
                     {"protocol", ev.value("protocol", "")},
                     {"reason", ev.value("reason", "")}});
  }
  return found;
}

bool has_refusal(const HostRun& run, const std::string& protocol, const std::string& destination_part,
                 const std::string& reason_part) {
  for (const auto& r : refusals(run)) {
    if (r["protocol"] == protocol && r["destination"].get<std::string>().find(destination_part) != std::string::npos &&
        r["reason"].get<std::string>().find(reason_part) != std::string::npos)
      return true;
  }
  return false;
}

// The guest's ways out other than the proxy are refused and recorded: an
// unlisted host at the proxy, an unlisted name at the DNS filter, and a raw
// TCP connection to another host port at the table.
TEST(SandboxRun, RefusedEgressBecomesEvents) {
  skip_unless_bootable();
  testing::NfLogAllNetns kernel_logs_namespaces;
  testing::run_in_private_netns([] {
    testing::PrivateJournal journal;
    SandboxBench bench;
    const std::string script =
        "gw=$(ip route | awk '/default/ {print $3}');"
        // busybox's wget cannot tunnel TLS through a proxy: the CONNECT is spoken by hand.
        "proxy=$(echo \"${https_proxy:-$HTTPS_PROXY}\" | sed 's#^http://##; s#/.*##');"
        "printf 'CONNECT denied.example:443 HTTP/1.1\\r\\n\\r\\n' | nc -w 3 ${proxy%:*} ${proxy##*:} | head -n 1;"
        "nslookup blocked.example >/dev/null 2>&1;"
        "nc -w 2 $gw 9999 </dev/null;"
        "sleep 2; echo done";
    HostRun run = bench.run(script);
    EXPECT_EQ(run.bin.code, 0) << run.bin.err;
    EXPECT_EQ(run.run_ended(), R"({"exit_code":0,"reason":"agent_exit"})");
    EXPECT_TRUE(has_refusal(run, "https", "denied.example", "")) << run.bin.out;
    EXPECT_EQ(run.output("stdout").front(), "HTTP/1.1 403 Forbidden\n");
    EXPECT_TRUE(has_refusal(run, "dns", "blocked.example", "qtype")) << run.bin.out;
    EXPECT_TRUE(has_refusal(run, "raw_tcp", ":9999", "L3 drop (proto=TCP)")) << run.bin.out;
    EXPECT_EQ(bench.leftovers(), "");
  });
}

// The peak resident memory of process `pid` so far ("VmHWM"), in bytes.
std::uint64_t peak_resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmHWM for process " << pid;
  return 0;
}

// A guest agent floods the DNS filter and the proxy with refused destinations
// while nobody reads the program's standard output. The program's memory stays
// bounded, refusals beyond the rate are counted rather than recorded, and once
// the output is read again the run ends with its record whole.
TEST(SandboxRun, RefusalStormWithOutputStalledStaysBoundedAndCounted) {
  skip_unless_bootable();
  testing::run_in_private_netns([] {
    SandboxBench bench({testing::egress_storm_path()});
    constexpr int kStormSeconds = 4;
    const std::string script =
        "dns=$(awk '/^nameserver/ {print $2; exit}' /etc/resolv.conf);"
        "proxy=$(echo \"${https_proxy:-$HTTPS_PROXY}\" | sed 's#^http://##; s#/.*##');"
        "echo storming; " +
        testing::guest_program_path(testing::egress_storm_path()).string() + " $dns ${proxy%:*} ${proxy##*:} " + std::to_string(kStormSeconds) +
        "; echo stormed";
    std::uint64_t peak = 0;
    BinaryOptions opts;
    opts.replies = {{"storming", ""}};
    opts.while_output_stalled = [&](pid_t pid) {
      std::this_thread::sleep_for(std::chrono::seconds(kStormSeconds + 2));
      peak = peak_resident_bytes(pid);
    };
    const auto start = std::chrono::steady_clock::now();
    HostRun run = bench.run(script, Json::object(), opts);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(run.bin.code, 0) << run.bin.err;
    EXPECT_EQ(run.run_ended(), R"({"exit_code":0,"reason":"agent_exit"})") << run.bin.err;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators keep what is freed for a while: their builds say nothing of bounds.
    EXPECT_LT(peak, 32u << 20) << "peak resident memory while the output was stalled";
#endif
    // The record is whole: every line is an event, and the file says what standard output said.
    for (const auto& ev : run.events) ASSERT_TRUE(ev.is_object()) << run.bin.out;
    EXPECT_TRUE(run.stdout_matches_transcript());

    std::uint64_t dns_sent = 0, dns_refused = 0, connect_refused = 0;
    for (const auto& line : run.output("stdout")) {
      std::sscanf(line.c_str(), "storm: dns_sent=%lu dns_refused=%lu connect_refused=%lu", &dns_sent, &dns_refused,
                  &connect_refused);
    }
    ASSERT_GT(dns_refused + connect_refused, 3000u) << "no storm: " << all_output(run, "stdout") << run.bin.err;
    std::uint64_t recorded = 0, counted = 0;
    for (const auto& r : refusals(run)) {
      std::uint64_t n = 0;
      char rest[64] = {};
      const std::string reason = r["reason"];
      if (std::sscanf(reason.c_str(), "%lu %63[a-z ]", &n, rest) == 2 &&
          std::string(rest) == "further refusals not recorded") {
        counted += n;
      } else {
        ++recorded;
      }
    }
    // Each refusal the guest was answered with is on record, one by one or in a count.
    EXPECT_GE(recorded + counted, dns_refused + connect_refused)
        << recorded << " recorded, " << counted << " counted; the guest saw " << dns_refused << " DNS and "
        << connect_refused << " proxy refusals";
    EXPECT_LE(recorded, kRefusalBurst + kRefusalsPerSecond * (seconds + 1)) << "over " << seconds << " s";
    EXPECT_EQ(bench.leftovers(), "");
  });
}

// The test process's own mounts from here on, in a mount namespace of its
// own; the programs it starts inherit them. Call while single-threaded.
void private_mounts() {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
}

constexpr const char* kUpstreamIp = "198.51.100.7";

// A plain HTTP server of the test named "upstream.test" through a private
// /etc/hosts, on a host elsewhere (the proxy refuses the host's own
// addresses). It answers every GET with "hello from upstream <path>";
// "/together/<n>/..." waits for n callers.
class Upstream {
 public:
  explicit Upstream(const fs::path& dir) : remote_(kUpstreamIp) {
    EXPECT_TRUE(testing::run_tool({"ip", "link", "set", "lo", "up"}).status.success());
    testing::write_file(dir / "hosts", std::string(kUpstreamIp) + " upstream.test\n");
    EXPECT_EQ(::mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    std::string script = (testing::support_dir() / "egress_upstream.py").string();
    std::tie(server_, port_) = testing::start_port_printing_server(
        remote_.inside(Command(testing::python_program(), {script, kUpstreamIp})));
  }
  // The allow-list entry for it: its name with its port.
  std::string entry() const { return "upstream.test:" + std::to_string(port_); }

  // Guest shell text: GET `path` of upstream.test through the run's proxy,
  // the CONNECT spoken by hand (busybox's wget cannot tunnel), the answer on
  // standard output.
  std::string fetch(const std::string& path) const {
    return fetch_from("upstream.test:" + std::to_string(port_), path);
  }
  static std::string fetch_from(const std::string& authority, const std::string& path) {
    return "proxy=$(echo \"${https_proxy:-$HTTPS_PROXY}\" | sed 's#^http://##; s#/.*##');"
           "printf 'CONNECT " + authority + " HTTP/1.1\\r\\n\\r\\nGET " + path +
           " HTTP/1.0\\r\\nHost: upstream.test\\r\\n\\r\\n' | nc -w 30 ${proxy%:*} ${proxy##*:};";
  }

 private:
  testing::RemoteHost remote_;
  testing::ServerProcess server_;
  int port_ = 0;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The allowed host answers through the proxy's tunnel; the unlisted one never
// hears from the guest.
TEST(SandboxRun, AllowedHostAnswersThroughTheProxy) {
  skip_unless_bootable();
  testing::run_in_private_netns([] {
    private_mounts();
    TempDir dir;
    Upstream upstream(dir.path());
    SandboxBench bench;
    const std::string script =
        upstream.fetch("/through-the-proxy") + Upstream::fetch_from("denied.example:443", "/never") + "echo done";
    HostRun run = bench.run(script, {{"egress-endpoints", Json::array({upstream.entry()})}});
    EXPECT_EQ(run.bin.code, 0) << run.bin.err;
    EXPECT_EQ(run.run_ended(), R"({"exit_code":0,"reason":"agent_exit"})");
    const std::string out = all_output(run, "stdout");
    EXPECT_TRUE(contains(out, "HTTP/1.1 200")) << out;
    EXPECT_TRUE(contains(out, "hello from upstream /through-the-proxy\n")) << out;
    EXPECT_FALSE(contains(run.bin.err, "failed")) << run.bin.err;
    EXPECT_TRUE(contains(out, "HTTP/1.1 403")) << out;
    EXPECT_FALSE(contains(out, "/never")) << out;
    EXPECT_EQ(refusals(run), (std::vector<Json>{{{"destination", "denied.example"},
                                                 {"protocol", "https"},
                                                 {"reason", "not in allowlist"}}}));
    EXPECT_EQ(bench.leftovers(), "");
  });
}

// Holds the lock of every network slot but `free` and `free` + 1, so that
// whatever their ids, the first run to claim lands on `free` and the second
// finds it held. The lock directory is a tmpfs of the test's own mounts.
class CrowdedSlots {
 public:
  explicit CrowdedSlots(std::uint32_t free) {
    fs::create_directories(kNetSlotLockDir);
    EXPECT_EQ(::mount("tmpfs", kNetSlotLockDir, "tmpfs", 0, "mode=0755"), 0);
    rlimit files{SandboxNet::kSlotCount + 256, SandboxNet::kSlotCount + 256};
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0) << std::strerror(errno);
    for (std::uint32_t slot = 1; slot <= SandboxNet::kSlotCount; ++slot) {
      if (slot == free || slot == free + 1) continue;
      fs::path lock = fs::path(kNetSlotLockDir) / ("slot-" + std::to_string(slot) + ".lock");
      UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        ADD_FAILURE() << "lock " << lock << ": " << std::strerror(errno);
        return;
      }
      held_.push_back(std::move(fd));
    }
  }

 private:
  std::vector<UniqueFd> held_;
};

std::string host_address_of(const HostRun& run) {
  const std::string key = "(host ";
  auto at = run.bin.err.find(key);
  if (at == std::string::npos) return "?";
  at += key.size();
  return run.bin.err.substr(at, run.bin.err.find('/', at) - at);
}

// Two runs after the same slot, side by side: the second is moved to the next
// free one, and each reaches the upstream through its own TAP and proxy while
// the other is still running (the upstream answers only when both have asked).
TEST(SandboxRun, RunsCollidingOnASlotEachGetTheirOwnNetwork) {
  skip_unless_bootable();
  testing::run_in_private_netns([] {
    private_mounts();
    TempDir dir;
    Upstream upstream(dir.path());
    constexpr std::uint32_t kSlot = 4000;  // 169.254.62.128/30, then 169.254.62.132/30
    CrowdedSlots crowded(kSlot);
    SandboxBench bench;
    const std::string script = upstream.fetch("/together/2/side-by-side") + "echo done";
    HostRun runs[2];
    {
      std::thread first([&] { runs[0] = bench.run(script, {{"egress-endpoints", Json::array({upstream.entry()})}}); });
      runs[1] = bench.run(script, {{"egress-endpoints", Json::array({upstream.entry()})}});
      first.join();
    }
    std::set<std::string> hosts;
    for (const HostRun& run : runs) {
      EXPECT_EQ(run.bin.code, 0) << run.bin.err;
      EXPECT_EQ(run.run_ended(), R"({"exit_code":0,"reason":"agent_exit"})");
      EXPECT_TRUE(contains(all_output(run, "stdout"), "hello from upstream /together/2/side-by-side\n"))
          << all_output(run, "stdout") << run.bin.err;
      EXPECT_EQ(refusals(run), std::vector<Json>{});
      hosts.insert(host_address_of(run));
    }
    EXPECT_EQ(hosts, (std::set<std::string>{"169.254.62.129", "169.254.62.133"}));
    EXPECT_EQ(bench.leftovers(), "");
  });
}

// The reader of the event stream goes away while the guest still runs: the run
// goes on to its end, and the transcript file holds every event to "run_ended".
// A run killed outright leaves its TAP on its slot, with the slot's addresses
// and route, which would take the traffic of a later run on the same slot:
// the later run removes the dead run's device first and reaches its proxy.
TEST(SandboxRun, DeadRunsTapOnTheSlotANewRunDraws) {
  skip_unless_bootable();
  testing::run_in_private_netns([] {
    private_mounts();
    TempDir dir;
    Upstream upstream(dir.path());
    SandboxBench bench;
    constexpr std::uint32_t kFree = 2000;
    CrowdedSlots crowd(kFree);
    BinaryOptions kill;
    kill.replies = {{"ready", "", SIGKILL}};
    HostRun dead = bench.run("echo ready; sleep 300", {{"wall-clock-seconds", 300}}, kill);
    const std::string slot_host = SandboxNet::from_id("any").with_slot(kFree).host_ip.to_string();
    ASSERT_EQ(host_address_of(dead), slot_host) << dead.bin.err;
    // What this test looks at is the TAP the run left, not its monitor.
    for (pid_t monitor : bench.monitor_pids()) ::kill(monitor, SIGKILL);
    ASSERT_TRUE(testing::wait_until([&] { return bench.monitors().empty(); }, 10s)) << bench.monitors();

    HostRun run = bench.run(upstream.fetch("/after-a-dead-run") + "echo done",
                            {{"egress-endpoints", Json::array({upstream.entry()})}});
    EXPECT_EQ(host_address_of(run), slot_host) << run.bin.err;
    EXPECT_TRUE(contains(all_output(run, "stdout"), "hello from upstream /after-a-dead-run\n"))
        << all_output(run, "stdout") << run.bin.err;
    EXPECT_TRUE(contains(run.bin.err, "removed what a run that died left")) << run.bin.err;
    EXPECT_EQ(bench.leftovers(), "");
  });
}

// Each run's lock files go with it: runs one after another leave the lock
// directory as they found it.
TEST(SandboxRun, RunsLeaveTheLockDirectoryNoLarger) {
  skip_unless_bootable();
  testing::run_in_private_netns([] {
    private_mounts();
    fs::create_directories(kNetSlotLockDir);
    ASSERT_EQ(::mount("tmpfs", kNetSlotLockDir, "tmpfs", 0, "mode=0755"), 0);
    SandboxBench bench;
    for (int i = 0; i < 5; ++i) {
      HostRun run = bench.run("echo run");
      EXPECT_EQ(run.run_ended(), R"({"exit_code":0,"reason":"agent_exit"})") << run.bin.err;
    }
    EXPECT_TRUE(fs::is_empty(kNetSlotLockDir));
    EXPECT_EQ(bench.leftovers(), "");
  });
}

TEST(SandboxRun, ReaderThatGoesAwayLeavesTheRunWhole) {
  skip_unless_bootable();
  testing::run_in_private_netns([] {
    SandboxBench bench;
    BinaryOptions opts;
    opts.replies = {{"ready", ""}};
    opts.close_stdout_after_replies = true;
    // "more" again and again, a bounded number of times: one of them is written
    // after the reader has gone, however late that is.
    HostRun run = bench.run("echo ready; for i in $(seq 12); do sleep 1; echo more; done; echo done", Json::object(),
                            opts);
    EXPECT_EQ(run.bin.code, 0) << run.bin.err;
    EXPECT_TRUE(contains(run.bin.err, "[encoder] standard output failed")) << run.bin.err;
    EXPECT_TRUE(contains(run.transcript, R"("text":"more\n")")) << run.transcript;
    EXPECT_TRUE(contains(run.transcript, R"("text":"done\n")")) << run.transcript;
    std::string last = run.transcript.substr(run.transcript.rfind('\n', run.transcript.size() - 2) + 1);
    EXPECT_TRUE(contains(last, R"("type":"run_ended")")) << run.transcript;
    EXPECT_EQ(bench.leftovers(), "");
  });
}

// A host firewall that drops what it does not know (inside the test's own
// namespace): without --manage-firewall the run refuses to start; with it the
// guest reaches its proxy through the per-TAP rule, which goes with the run.
TEST(SandboxRun, ManagedFirewallOpensTheTapForTheRunOnly) {
  skip_unless_bootable();
  testing::run_in_private_netns([] {
    SandboxBench bench;
    EXPECT_TRUE(testing::run_tool({"iptables", "-A", "INPUT", "-i", "lo", "-j", "ACCEPT"}).status.success());
    EXPECT_TRUE(testing::run_tool({"iptables", "-P", "INPUT", "DROP"}).status.success());
    const std::string script = Upstream::fetch_from("denied.example:443", "/never") + "echo done";

    HostRun refused = bench.run(script);
    EXPECT_EQ(refused.bin.code, 1);
    EXPECT_TRUE(contains(refused.bin.err, "host iptables INPUT policy is DROP")) << refused.bin.err;
    EXPECT_TRUE(refused.events.empty()) << refused.bin.out;

    HostRun run = bench.run(script, Json::object(), {}, true, {"--manage-firewall"});
    EXPECT_EQ(run.bin.code, 0) << run.bin.err;
    EXPECT_TRUE(contains(run.bin.err, "[firewall] installed per-TAP allow rule for tap-")) << run.bin.err;
    EXPECT_TRUE(contains(all_output(run, "stdout"), "HTTP/1.1 403")) << all_output(run, "stdout") << run.bin.err;
    EXPECT_EQ(run.run_ended(), R"({"exit_code":0,"reason":"agent_exit"})");
    EXPECT_EQ(bench.leftovers(), "");
  });
}

}  // namespace
}  // namespace retort
