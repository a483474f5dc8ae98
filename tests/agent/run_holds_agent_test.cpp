// The run holds its agent whole, end to end through `retort-core run`: nothing
// the agent starts outlives the run, signals to the program stop the run rather
// than orphan it, and no output or input makes the program hold without bound.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.hpp"
#include "host_run.hpp"
#include "scratch_user.hpp"
#include "wait_until.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BinaryOptions;
using testing::HostRun;
using testing::HostRunFixture;
using testing::ScratchUser;

// Daemons that leave the agent's process group and session, by setsid and by
// double fork, each writing its pid to `pids` first.
std::string daemons(const fs::path& pids, bool with_streams) {
  std::string p = pids.string();
  std::string record = "sh -c 'echo $$ >> " + p + "; exec sleep 300'";
  std::string script;
  if (with_streams) {
    script += "setsid " + record + " &\n";
    script += "(" + record + " &)\n";
  }
  script += "setsid " + record + " </dev/null >/dev/null 2>&1 &\n";
  script += "(setsid " + record + " </dev/null >/dev/null 2>&1 &)\n";
  int count = with_streams ? 4 : 2;
  script += "while [ \"$(wc -l < " + p + " 2>/dev/null || echo 0)\" -lt " + std::to_string(count) +
            " ]; do sleep 0.05; done\n";
  return script;
}

std::vector<pid_t> read_pids(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Alive: it exists and is not a zombie waiting for its reaper.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty()) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

void expect_none_left(const fs::path& pids_file, size_t expected, const std::string& name) {
  auto pids = read_pids(pids_file);
  EXPECT_EQ(pids.size(), expected) << name;
  for (pid_t pid : pids) {
    EXPECT_FALSE(alive(pid)) << name << ": pid " << pid << " outlived the run";
    if (alive(pid)) ::kill(pid, SIGKILL);
  }
}

struct EscapeCase {
  const char* name;
  bool with_streams;
  const char* after;          // the agent's own end, after its daemons are up
  const char* reply;          // a control line once "ready" is out, or ""
  int wall_clock_seconds;
  const char* reason;
  std::chrono::seconds at_most;  // how long the run may take
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

// Runs `c` with `opts`, the agent's script starting with `prelude`, and checks
// how the run ended and that none of its daemons is left.
HostRun run_escape_case(const EscapeCase& c, HostRunFixture& fx, BinaryOptions opts, const std::string& prelude = "",
                        const std::vector<std::string>& extra_args = {}) {
  fs::path pids = fx.dir() / "pids";
  std::string script = prelude + daemons(pids, c.with_streams) + "echo ready\n" + c.after;
  if (*c.reply) opts.replies.push_back({"ready", c.reply});
  Json spec = {{"adapter", "plain"},
               {"cmd", Json::array({fx.agent(script)})},
               {"stop-grace-seconds", 1},
               {"wall-clock-seconds", c.wall_clock_seconds}};
  auto start = std::chrono::steady_clock::now();
  HostRun run = fx.run_spec(spec, opts, extra_args);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.bin.code, 0) << c.name << "\n" << run.bin.err;
  EXPECT_FALSE(run.events.empty()) << c.name << "\n" << run.bin.err;
  if (!run.events.empty()) {
    EXPECT_EQ(run.events.back().value("type", ""), "run_ended") << c.name;
    EXPECT_EQ(run.events.back().value("reason", ""), c.reason) << c.name;
  }
  EXPECT_LT(took, c.at_most) << c.name;
  // An agent that exited left its daemons running: the run ended them and says so.
  if (std::string_view(c.reason) == "agent_exit" && run.events.size() >= 2) {
    const Json& warning = run.events[run.events.size() - 2];
    EXPECT_EQ(warning.value("type", ""), "run_warning") << c.name;
    EXPECT_EQ(warning.value("count", 0), c.with_streams ? 4 : 2) << c.name;
  }
  expect_none_left(pids, c.with_streams ? 4 : 2, c.name);
  return run;
}

// As the tests run, the program is not root and can make no cgroup: it holds
// the agent as its subreaper.
class EscapedProcesses : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapedProcesses, NoneOutlivesTheRun) {
  HostRunFixture fx;
  run_escape_case(GetParam(), fx, fx.options());
}

// Enters a mount namespace of the calling process's own and mounts the cgroup2
// hierarchy at `dir` there: the program as root then holds the agent in a
// cgroup whatever the host mounts. For a forked child (a process of many
// threads may not take a mount namespace); returns 0 or an errno value.
int mount_own_cgroup2(const char* dir) {
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  if (::mount("none", dir, "cgroup2", 0, nullptr) != 0) return errno;
  return 0;
}

// Runs `script` with a cgroup2 hierarchy mounted at `dir`; its exit code.
std::optional<int> run_with_cgroup2(const std::string& dir, const std::string& script) {
  Command cmd("sh", {"-c", script});
  cmd.pre_exec = [dir] { return mount_own_cgroup2(dir.c_str()); };
  auto child = spawn_process(cmd);
  if (!child) return std::nullopt;
  auto status = child->wait_blocking();
  return status ? status->code : std::nullopt;
}

class EscapedProcessesInACgroup : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapedProcessesInACgroup, NoneOutlivesTheRunNorTheCgroup) {
  const EscapeCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "making a cgroup takes root";
  HostRunFixture fx;
  const std::string mount_dir = (fx.dir() / "cgroup2").string();
  fs::create_directory(mount_dir);
  if (run_with_cgroup2(mount_dir, "test -e '" + mount_dir + "/cgroup.procs'") != 0) {
    GTEST_SKIP() << "no cgroup2 hierarchy can be mounted here";
  }
  BinaryOptions opts = fx.options();
  opts.uid.reset();
  opts.gid.reset();
  opts.in_child = [dir = mount_dir] { return mount_own_cgroup2(dir.c_str()); };
  // Root, acting for a user: how the program is run where it holds cgroups.
  ScratchUser user("cg", fx.dir() / "home");
  ASSERT_TRUE(user.ok()) << user.error();
  HostRun run = run_escape_case(c, fx, opts, "grep '^0::' /proc/self/cgroup\n", {"--as-user", user.name()});

  // The agent ran in the run's own cgroup, which is gone with the run.
  ASSERT_FALSE(run.events.empty());
  std::string run_id = run.events.front().value("run_id", "");
  ASSERT_FALSE(run_id.empty());
  auto texts = run.output("stdout");
  ASSERT_FALSE(texts.empty()) << c.name;
  const std::string& membership = texts.front();
  ASSERT_TRUE(membership.starts_with("0::/") && membership.ends_with("/retort-" + run_id + "\n"))
      << c.name << ": " << membership;
  std::string cgroup = membership.substr(3, membership.size() - 4);
  EXPECT_EQ(run_with_cgroup2(mount_dir, "test ! -e '" + mount_dir + cgroup + "'"), 0) << c.name << ": " << cgroup;
}

struct DelegationCase {
  const char* name;
  const char* target;  // the cgroup, in the user's delegated one, the agent moves a child into
  bool agent_makes_it;
};

void PrintTo(const DelegationCase& c, std::ostream* os) { *os << c.name; }

class DelegatedCgroup : public ::testing::TestWithParam<DelegationCase> {};

// The program starts inside a cgroup delegated to the user it acts for (chowned
// as systemd delegates one: the directory, "cgroup.procs", "cgroup.threads" and
// "cgroup.subtree_control"), as from a terminal of a desktop session. The
// agent, that user, tries to move a child of its own into a cgroup the user
// owns there: the run's cgroup lies where only root may move a process out of
// it, and nothing the agent started outlives the run.
TEST_P(DelegatedCgroup, AgentCannotMoveOutOfTheRun) {
  const DelegationCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "making a cgroup takes root";
  HostRunFixture fx;
  const std::string m = (fx.dir() / "cgroup2").string();
  fs::create_directory(m);
  if (run_with_cgroup2(m, "test -e '" + m + "/cgroup.procs'") != 0) {
    GTEST_SKIP() << "no cgroup2 hierarchy can be mounted here";
  }
  ScratchUser user("dg", fx.dir() / "home");
  ASSERT_TRUE(user.ok()) << user.error();
  const std::string deleg = m + "/retort-test-deleg-" + std::to_string(::getpid());
  const std::string as_user = "setpriv --reuid=" + std::to_string(user.uid()) +
                              " --regid=" + std::to_string(user.gid()) + " --clear-groups ";
  const std::string target = deleg + "/" + c.target;
  // The hierarchy outlives the test: its cgroups go however the test ends.
  struct Removal {
    std::string script;
    ~Removal() { run_with_cgroup2(dir, script); }
    std::string dir;
  } removal{"rmdir '" + target + "' '" + deleg + "/session' '" + deleg + "' 2>/dev/null", m};
  std::string setup = "set -e\nmkdir '" + deleg + "'\n";
  for (const char* file : {"", "/cgroup.procs", "/cgroup.threads", "/cgroup.subtree_control"}) {
    setup += "chown " + user.name() + " '" + deleg + file + "'\n";
  }
  setup += as_user + "mkdir '" + deleg + "/session'\n";
  if (!c.agent_makes_it && std::string_view(c.target) != "session") {
    setup += as_user + "mkdir '" + deleg + "/" + c.target + "'\n";
  }
  ASSERT_EQ(run_with_cgroup2(m, setup), 0);

  fs::path pids = fx.dir() / "pids";
  std::string script = std::string(c.agent_makes_it ? "mkdir '" + target + "'\n" : "") +
                       "sleep 300 </dev/null >/dev/null 2>&1 &\n"
                       "echo $! >> " + pids.string() + "\n"
                       "if echo $! > '" + target + "/cgroup.procs'; then echo moved; else echo refused; fi\n"
                       "grep '^0::' /proc/$!/cgroup\n";
  Json spec = {{"adapter", "plain"}, {"cmd", Json::array({fx.agent(script)})}, {"wall-clock-seconds", 30}};
  BinaryOptions opts = fx.options();
  opts.uid.reset();
  opts.gid.reset();
  opts.in_child = [m, session = deleg + "/session/cgroup.procs"] {
    if (int err = mount_own_cgroup2(m.c_str()); err != 0) return err;
    int fd = ::open(session.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::write(fd, "0", 1) == 1 ? 0 : errno;
    ::close(fd);
    return err;
  };
  HostRun run = fx.run_spec(spec, opts, {"--as-user", user.name()});
  EXPECT_EQ(run.bin.code, 0) << run.bin.err;
  ASSERT_FALSE(run.events.empty()) << run.bin.err;
  std::string run_id = run.events.front().value("run_id", "");
  auto texts = run.output("stdout");
  EXPECT_EQ(texts, (std::vector<std::string>{"refused\n", "0::/retort/retort-" + run_id + "\n"}));
  expect_none_left(pids, 1, c.name);
}

const DelegationCase kDelegationCases[] = {
    {"into a sibling the agent makes", "escape", true},
    {"into a sibling the user made before", "app", false},
    {"into the cgroup the program started in", "session", false},
};

INSTANTIATE_TEST_SUITE_P(Table, DelegatedCgroup, ::testing::ValuesIn(kDelegationCases));

// The bounds only tell a run that ended from one held by its escaped processes
// (30 s of limit, 300 s of sleep): a sanitized build on a busy machine needs
// several times the seconds of a plain one.
const EscapeCase kEscapeCases[] = {
    {"normal exit, daemons without streams", false, "exit 0", "", 30, "agent_exit", 25s},
    // Daemons holding the agent's streams keep the run open no longer than the agent.
    {"normal exit, daemons holding the streams", true, "exit 0", "", 30, "agent_exit", 25s},
    {"stop", true, "exec sleep 300", "{\"op\":\"stop\"}\n", 30, "stopped", 25s},
    {"stop, daemons without streams", false, "exec sleep 300", "{\"op\":\"stop\"}\n", 30, "stopped", 25s},
    {"kill", true, "exec sleep 300", "{\"op\":\"kill\"}\n", 30, "killed", 25s},
    {"wall clock", true, "exec sleep 300", "", 2, "timeout", 25s},
};

INSTANTIATE_TEST_SUITE_P(Table, EscapedProcesses, ::testing::ValuesIn(kEscapeCases));
INSTANTIATE_TEST_SUITE_P(Table, EscapedProcessesInACgroup, ::testing::ValuesIn(kEscapeCases));

struct SignalCase {
  const char* name;
  std::vector<int> signals;  // sent to the program, half a second apart
  bool agent_ignores_term;
  const char* reason;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalsToTheProgram : public ::testing::TestWithParam<SignalCase> {};

// Whether signal `sig`, sent to process `pid`, still waits to be delivered.
bool signal_pending(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

TEST_P(SignalsToTheProgram, StopTheRunAndKeepItsRecord) {
  const SignalCase& c = GetParam();
  HostRunFixture fx;
  fs::path pids = fx.dir() / "pids";
  fs::path ready = fx.dir() / "ready";
  std::string script = std::string(c.agent_ignores_term ? "trap '' TERM\n" : "") + daemons(pids, true) +
                       "touch " + ready.string() + "\nwhile :; do sleep 0.1; done\n";
  Json spec = {{"adapter", "plain"},
               {"cmd", Json::array({fx.agent(script)})},
               {"stop-grace-seconds", 100},
               {"wall-clock-seconds", 60}};
  auto child = spawn_process(testing::binary_command({"run", "--spec", spec.dump()}, fx.options()));
  ASSERT_TRUE(child.ok()) << child.error().message();
  for (int i = 0; i < 600 && !fs::exists(ready); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(ready)) << c.name;
  auto start = std::chrono::steady_clock::now();
  for (int sig : c.signals) {
    ::kill(child->pid(), sig);
    // A signal sent while one of its kind is pending would merge with it.
    EXPECT_TRUE(testing::wait_until([&] { return !signal_pending(child->pid(), sig); })) << c.name;
  }
  child->stdin_pipe().reset();
  auto output = collect_output_blocking(*child);
  ASSERT_TRUE(output.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.name;
  EXPECT_EQ(output->status.code, 0) << c.name << "\n" << output->err;

  std::istringstream lines(output->out);
  std::vector<Json> events;
  for (std::string line; std::getline(lines, line);) events.push_back(Json::parse(line));
  ASSERT_GE(events.size(), 2u) << c.name;
  EXPECT_EQ(events.back().value("type", ""), "run_ended") << c.name;
  EXPECT_EQ(events.back().value("reason", ""), c.reason) << c.name;
  fs::path run_dir = fs::path(events.front().value("transcript_path", "")).parent_path();
  Json meta = Json::parse(testing::read_file(run_dir / "meta.json"));
  EXPECT_TRUE(meta.contains("ended_at")) << c.name;
  EXPECT_EQ(meta.value("exit_reason", ""), "agent_exit") << c.name;
  expect_none_left(pids, 4, c.name);
}

const SignalCase kSignalCases[] = {
    {"SIGTERM", {SIGTERM}, false, "stopped"},
    {"SIGINT", {SIGINT}, false, "stopped"},
    {"SIGHUP", {SIGHUP}, false, "stopped"},
    // The grace is long: only the second signal can end an agent that ignores the first.
    {"SIGTERM then SIGINT", {SIGTERM, SIGINT}, true, "killed"},
    {"SIGHUP twice", {SIGHUP, SIGHUP}, true, "killed"},
};

INSTANTIATE_TEST_SUITE_P(Table, SignalsToTheProgram, ::testing::ValuesIn(kSignalCases));

TEST(BoundedRun, LongJsonLineComesWholeInPieces) {
  // Empty arrays: read whole, the line would take many times its size. (The
  // benchmark script runs a 100 MB one and records the memory it takes.)
  HostRunFixture fx;
  const size_t size = 24u << 20;
  HostRun run = fx.run("python3 -c \"import sys; n=" + std::to_string(size / 3) +
                           "; sys.stdout.write('[' + '[],' * (n - 1) + '[]]' + chr(10))\"; echo next",
                       R"({"adapter":"claude-code"})");
  EXPECT_EQ(run.bin.code, 0) << run.bin.err;
  auto texts = run.output("stdout");
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts.back(), "next\n");
  size_t total = 0;
  for (size_t i = 0; i + 1 < texts.size(); ++i) {
    EXPECT_LE(texts[i].size(), size_t{8} << 20);
    total += texts[i].size();
  }
  EXPECT_EQ(total, (size / 3) * 3 + 2);
  EXPECT_EQ(texts[texts.size() - 2].back(), '\n');
}

TEST(BoundedRun, EndlessControlLineIsDroppedAndLaterLinesStillCount) {
  ::signal(SIGPIPE, SIG_IGN);
  HostRunFixture fx;
  BinaryOptions opts = fx.options();
  // 32 MiB without a line feed, then a line feed and a stop.
  opts.stdin_text = std::string(32u << 20, ' ') + "\n{\"op\":\"stop\"}\n";
  opts.keep_stdin_open = true;
  Json spec = {{"adapter", "plain"}, {"cmd", Json::array({fx.agent("echo ready; exec sleep 300")})},
               {"stop-grace-seconds", 1}, {"wall-clock-seconds", 60}};
  HostRun run = fx.run_spec(spec, opts);
  EXPECT_EQ(run.bin.code, 0) << run.bin.err;
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.back().value("reason", ""), "stopped");
}

TEST(BoundedRun, StopFloodEndsWithOneGraceAndTheRecordWhole) {
  // The agent ignores SIGTERM: only the one grace timer's kill ends it. Stops
  // may still come after it, so the reason is whichever came last. The program
  // may end before it has read every stop.
  ::signal(SIGPIPE, SIG_IGN);
  HostRunFixture fx;
  BinaryOptions opts = fx.options();
  std::string stops;
  for (int i = 0; i < 200000; ++i) stops += "{\"op\":\"stop\"}\n";
  opts.stdin_text = stops;
  opts.keep_stdin_open = true;
  Json spec = {{"adapter", "plain"},
               {"cmd", Json::array({fx.agent("trap '' TERM; echo ready; while :; do sleep 0.1; done")})},
               {"stop-grace-seconds", 1},
               {"wall-clock-seconds", 60}};
  auto start = std::chrono::steady_clock::now();
  HostRun run = fx.run_spec(spec, opts);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(run.bin.code, 0) << run.bin.err;
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.back().value("type", ""), "run_ended");
  EXPECT_EQ(run.events.back().contains("exit_code"), false);
  EXPECT_TRUE(run.stdout_matches_transcript());
}

}  // namespace
}  // namespace retort
