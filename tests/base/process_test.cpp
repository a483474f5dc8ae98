#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "base/runtime.hpp"
#include "base/task.hpp"
#include "scratch_user.hpp"
#include "test_paths.hpp"
#include "wait_until.hpp"

namespace retort {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

Output run(Command cmd) {
  auto r = run_output_blocking(std::move(cmd));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().chain_text());
  return r.ok() ? std::move(*r) : Output{};
}

TEST(Process, ExitStatusTellsCodeFromSignal) {
  struct Case {
    std::string script;
    std::string text;
    bool success;
  } cases[] = {
      {"exit 0", "exit status: 0", true},
      {"exit 3", "exit status: 3", false},
      {"kill -TERM $$", "signal: 15 (SIGTERM)", false},
      {"kill -KILL $$", "signal: 9 (SIGKILL)", false},
  };
  for (const auto& c : cases) {
    Output out = run(Command("sh", {"-c", c.script}));
    EXPECT_EQ(out.status.to_string(), c.text) << c.script;
    EXPECT_EQ(out.status.success(), c.success) << c.script;
  }
}

TEST(Process, ArgumentsEnvironmentAndDirectory) {
  TempDir dir;
  Command cmd("sh", {"-c", "printf '%s|' \"$1\" \"$FOO\" \"${GONE-unset}\" \"$(pwd)\"; echo err >&2", "sh",
                     "two words; $(no shell)"});
  cmd.set_env("FOO", "bar");
  cmd.env.emplace_back("GONE", std::nullopt);
  cmd.cwd = dir.path().string();
  ::setenv("GONE", "present", 1);
  Output out = run(cmd);
  ::unsetenv("GONE");
  EXPECT_EQ(out.out, "two words; $(no shell)|bar|unset|" + dir.path().string() + "|");
  EXPECT_EQ(out.err, "err\n");
}

TEST(Process, ChildGetsDefaultSignalsNoMaskAndOnlyStandardDescriptors) {
  // The test process ignores SIGPIPE, blocks SIGUSR1 and holds an inheritable
  // descriptor, the way the program might.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inheritable);
  // Both ways of starting a child: with a hook (fork) and without (shared memory).
  for (bool with_hook : {false, true}) {
    // No pipeline: the shell would hold the pipe's descriptors while ls looks.
    Command cmd("sh", {"-c", "grep -E '^(SigIgn|SigBlk)' /proc/self/status; ls /proc/$$/fd"});
    if (with_hook) cmd.pre_exec = [] { return 0; };
    Output out = run(cmd);
    EXPECT_NE(out.out.find("SigBlk:\t0000000000000000"), std::string::npos) << out.out;
    // The shell itself may ignore nothing more than what it sets; SIGPIPE (bit 13) must not be set.
    auto pos = out.out.find("SigIgn:\t");
    ASSERT_NE(pos, std::string::npos);
    unsigned long long ign = std::stoull(out.out.substr(pos + 8, 16), nullptr, 16);
    EXPECT_EQ(ign & (1ull << (SIGPIPE - 1)), 0u) << out.out;
    EXPECT_TRUE(out.out.ends_with("\n0\n1\n2\n")) << with_hook << ": " << out.out;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// A descriptor handed to the child arrives as its descriptor 3, on both ways
// of starting a child, and nothing else beyond the standard three does.
TEST(Process, PassedDescriptorIsThree) {
  TempDir dir;
  testing::write_file(dir / "image", "hello");
  UniqueFd image(::open((dir / "image").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(image);
  UniqueFd other(::open("/dev/null", O_RDONLY));
  for (bool with_hook : {false, true}) {
    Command cmd("sh", {"-c", "cat /proc/self/fd/3; echo; ls /proc/$$/fd"});
    cmd.pass_fd = image.get();
    if (with_hook) cmd.pre_exec = [] { return 0; };
    EXPECT_EQ(run(cmd).out, "hello\n0\n1\n2\n3\n") << with_hook;
  }
}

// A child given a user's ids runs as that user from before it enters its
// directory or looks for its program, and cannot take root back.
TEST(Process, ChildTakesTheUsersIds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  testing::ScratchUser user("pr", dir / "home");
  ASSERT_TRUE(user.ok()) << user.error();
  // A program of root's own, first on the search path, that the user may not reach.
  fs::create_directories(dir / "rootonly");
  ::chmod((dir / "rootonly").c_str(), 0700);
  testing::write_file(dir / "rootonly/sh", "#!/bin/sh\necho STAND-IN\n", 0755);
  UserIds ids{user.uid(), user.gid(), {user.gid(), user.extra_gid()}};

  Command cmd("sh", {"-c", "id -u; id -g; id -G; grep -E '^Cap(Prm|Eff)' /proc/self/status; pwd"});
  cmd.user = ids;
  cmd.cwd = user.home().string();
  cmd.set_env("PATH", (dir / "rootonly").string() + ":/usr/bin:/bin");
  EXPECT_EQ(run(cmd).out, fmt::format("{}\n{}\n{} {}\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n{}\n",
                                      user.uid(), user.gid(), user.gid(), user.extra_gid(), user.home().string()));

  // A directory the user may not enter fails the start, as root could have entered it.
  Command denied("true");
  denied.user = ids;
  denied.cwd = (dir / "rootonly").string();
  auto r = spawn_process(denied);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Permission denied (os error 13)");
  // A program found only where the user may not look is refused, not run.
  Command hidden("sh");
  hidden.user = ids;
  hidden.set_env("PATH", (dir / "rootonly").string());
  auto r2 = spawn_process(hidden);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "Permission denied (os error 13)");
}

// A child in a session of its own leads it and its process group, on both
// ways of starting a child; one that takes a user's ids always gets one.
TEST(Process, NewSessionLeadsItsSessionAndGroup) {
  struct Case {
    const char* name;
    bool with_hook;
    bool as_user;
  } cases[] = {{"shared memory", false, false}, {"fork", true, false}, {"as a user", false, true}};
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::unique_ptr<testing::ScratchUser> user;
  for (const auto& c : cases) {
    Command cmd("sh", {"-c", "echo $$ $$; cut -d' ' -f5,6 /proc/$$/stat"});
    if (c.as_user) {
      if (::geteuid() != 0) continue;
      user = std::make_unique<testing::ScratchUser>("ss", dir / "home");
      ASSERT_TRUE(user->ok()) << user->error();
      cmd.user = UserIds{user->uid(), user->gid(), {user->gid()}};
      cmd.cwd = "/";
    } else {
      cmd.new_session = true;
    }
    if (c.with_hook) cmd.pre_exec = [] { return 0; };
    Output out = run(cmd);
    auto nl = out.out.find('\n');
    ASSERT_NE(nl, std::string::npos) << c.name;
    EXPECT_EQ(out.out.substr(nl + 1), out.out.substr(0, nl + 1)) << c.name;
  }
}

// A child that takes other ids starts from the environment set for them, not
// the program's, and `env` still applies over it; one of the program's own ids
// keeps the program's, unless the program gave up root for the user: then
// every child is the user's, and in a session of its own.
TEST(Process, OtherIdsStartFromTheirOwnEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  testing::ScratchUser user("oe", dir / "home");
  ASSERT_TRUE(user.ok()) << user.error();
  ::setenv("RETORT_ROOT_ONLY", "root's", 1);
  set_other_ids_environment(std::vector<std::pair<std::string, std::string>>{{"PATH", "/usr/bin:/bin"},
                                                                             {"ONLY", "this"}});
  struct Case {
    const char* name;
    bool as_user;
    bool in_pre_exec;
    bool every_child;
    std::string expected;
  } cases[] = {
      {"user", true, false, false, "ADDED=1\nONLY=this\nPATH=/usr/bin:/bin\n"},
      {"user taken in pre_exec", false, true, false, "ADDED=1\nONLY=this\nPATH=/usr/bin:/bin\n"},
      {"the program's own ids", false, false, false, "root's\n"},
      {"every child of a program that gave up root", false, false, true,
       "ADDED=1\nONLY=this\nPATH=/usr/bin:/bin\nsession leader\n"},
  };
  const UserIds ids{user.uid(), user.gid(), {user.gid()}};
  for (const auto& c : cases) {
    const bool others = c.as_user || c.in_pre_exec || c.every_child;
    std::string script = others ? "env | sort | grep -v '^PWD='" : "echo \"$RETORT_ROOT_ONLY\"";
    if (c.every_child) script += "; [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo session leader";
    Command cmd("/bin/sh", {"-c", script});
    cmd.set_env("ADDED", "1");
    cmd.cwd = "/";
    if (c.as_user) cmd.user = ids;
    if (c.in_pre_exec) {
      cmd.user_in_pre_exec = true;
      cmd.pre_exec = [ids] { return take_user_ids(ids); };
    }
    set_every_child_users(c.every_child);
    EXPECT_EQ(run(cmd).out, c.expected) << c.name;
  }
  set_every_child_users(false);
  set_other_ids_environment(std::nullopt);
  ::unsetenv("RETORT_ROOT_ONLY");
}

TEST(Process, MissingProgramAndBadDirectory) {
  auto r = spawn_process(Command("retort-no-such-program-xyz"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
  Command cmd("true");
  cmd.cwd = "/nonexistent/dir";
  auto r2 = spawn_process(cmd);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "No such file or directory (os error 2)");
}

TEST(Process, ProcessGroupSignalReachesGrandchildren) {
  TempDir dir;
  auto marker = dir / "grandchild.pid";
  Command cmd("sh", {"-c", "sleep 30 & echo $! > " + marker.string() + "; wait"});
  cmd.new_process_group = true;
  cmd.out = Stdio::Null;
  auto child = spawn_process(cmd);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(testing::wait_until([&] { return !testing::read_file(marker).empty(); }));
  pid_t grandchild = std::stoi(testing::read_file(marker));
  EXPECT_EQ(::getpgid(grandchild), child->pid());
  ASSERT_TRUE(child->kill_group(SIGKILL).ok());
  auto st = child->wait_blocking();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(testing::wait_until([&] { return ::kill(grandchild, 0) != 0; }));
}

TEST(Process, PreExecAndStdoutToStderr) {
  // Standard output goes to the program's own standard error: point ours at a pipe.
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.ok());
  int saved = ::dup(STDERR_FILENO);
  ::dup2(pipe->second.get(), STDERR_FILENO);
  Command cmd("sh", {"-c", "echo to-out"});
  cmd.out = Stdio::Stderr;
  auto child = spawn_process(cmd);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  pipe->second.reset();
  ASSERT_TRUE(child.ok());
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = ::read(pipe->first.get(), buf, sizeof buf)) > 0) got.append(buf, n);
  EXPECT_EQ(got, "to-out\n");
  EXPECT_TRUE(child->wait_blocking()->success());

  Command refused("true");
  refused.pre_exec = [] { return EPERM; };
  auto r = spawn_process(refused);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Operation not permitted (os error 1)");
}

TEST(Process, AsyncWaitAndOutput) {
  Runtime rt(2);
  Command cmd("sh", {"-c", "head -c 200000 /dev/zero; echo e >&2; exit 4"});
  auto result = rt.block_on(run_output(cmd));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->out.size(), 200000u);
  EXPECT_EQ(result->err, "e\n");
  EXPECT_EQ(result->status.code, 4);
}

// The state letter of process `pid` ('Z' for a zombie), or 0 once it is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto end_of_name = text.rfind(") ");
  return end_of_name == std::string::npos ? 0 : text[end_of_name + 2];
}

// Whether thread `tid` of this process is blocked in waitid.
bool blocked_in_waitid(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string number;
  file >> number;
  return number == std::to_string(SYS_waitid);
}

awaitable<void> watch_exit_briefly(Child& child) {
  auto exited = child.wait_exited();
  (void)co_await within(std::chrono::milliseconds(1), std::move(exited));
}

awaitable<void> wait_briefly(Child& child) {
  auto reaped = child.wait();
  (void)co_await within(std::chrono::milliseconds(1), std::move(reaped));
}

// A launch watches its monitor asynchronously, then kills and reaps it with a
// blocking wait: that wait must wait, whatever the watch left behind.
TEST(Process, BlockingWaitReapsAChildThatWasWatched) {
  Runtime rt(2);
  struct Case {
    const char* name;
    awaitable<void> (*watch)(Child&);
  } cases[] = {{"wait_exited", watch_exit_briefly}, {"wait", wait_briefly}};
  for (const auto& c : cases) {
    Command cmd("sh", {"-c", "read line; exit 3"});
    cmd.in = Stdio::Pipe;
    auto child = spawn_process(cmd);
    ASSERT_TRUE(child.ok()) << c.name;
    rt.block_on(c.watch(*child));
    // The child ends once the blocking wait is under way (or over).
    const pid_t waiter = ::gettid();
    std::atomic<bool> returned{false};
    std::thread ender([&] {
      while (!returned && !blocked_in_waitid(waiter)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      child->stdin_pipe().reset();
    });
    auto status = child->wait_blocking();
    returned = true;
    ender.join();
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().chain_text();
    EXPECT_EQ(status->code, 3) << c.name;
    EXPECT_EQ(process_state(child->pid()), 0) << c.name << ": the child is left behind";
  }
}

// Makes a descriptor ready and closes it while the reactor's news of it may
// still be on its way, then watches `child` for a moment: whether the watch
// saw the child end.
awaitable<bool> exit_seen_after_a_closed_socket(Child& child) {
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket a(ex), b(ex);
  asio::local::connect_pair(a, b);
  asio::error_code ec;
  a.write_some(asio::buffer("x", 1), ec);
  // The reactor runs between the write and the close.
  co_await asio::post(ex, asio::use_awaitable);
  b.close(ec);
  auto exited = child.wait_exited();
  auto seen = co_await within(std::chrono::milliseconds(1), std::move(exited));
  co_return seen.has_value();
}

// A watch for a child's end ends only with it: the reactor keeps its state of
// a closed descriptor for the next one, readiness news included.
TEST(Process, WaitExitedEndsOnlyWithTheChild) {
  Runtime rt(1);
  Command cmd("sh", {"-c", "read line"});
  cmd.in = Stdio::Pipe;
  auto child = spawn_process(cmd);
  ASSERT_TRUE(child.ok());
  int seen_alive = 0;
  for (int round = 0; round < 200; ++round) {
    if (rt.block_on(exit_seen_after_a_closed_socket(*child))) ++seen_alive;
  }
  EXPECT_EQ(seen_alive, 0) << "the child was taken for ended while it ran";
  child->stdin_pipe().reset();
  EXPECT_TRUE(child->wait_blocking().ok());
}

}  // namespace
}  // namespace retort
