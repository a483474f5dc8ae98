/*
 * Keeps tests' network changes inside network namespaces. run_in_private_netns forks a child that
 * unshares a new namespace and runs the body there, reporting back only through its exit status.
 * RemoteHost keeps a further namespace alive through an `unshare --net sleep infinity` holder
 * process, wires it to the current namespace with a veth pair, and runs commands in it through
 * nsenter on the holder's pid. run_tool runs one program and turns a failure to start it into a
 * test failure.
 */
#include "netns.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace retort::testing {

namespace {
// The child's exit code for a failed unshare, telling the parent to skip the test rather than fail
// it; the child's other exits use 0 and 1.
constexpr int kNoNamespace = 77;
}

void run_in_private_netns(const std::function<void()>& body) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Nothing may run in the host's namespace: give up before the body when
    // the namespace cannot be made.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(kNoNamespace);
    // The child must never return into the test runner, which would go on
    // running the remaining tests in this namespace.
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exception in network-namespace test body: %s\n", e.what());
      ::_exit(1);
    } catch (...) {
      ::_exit(1);
    }
    // _exit skips stdio flushing, so output is flushed by hand; gtest failures recorded in the
    // child become exit code 1.
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  // waitpid is retried on EINTR; any other error fails the test.
  while (::waitpid(pid, &status, 0) < 0) {
    ASSERT_EQ(errno, EINTR);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "cannot make a network namespace";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test body failed in its network namespace (see its messages above); "
      << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                              : "exit code " + std::to_string(WEXITSTATUS(status)));
}

RemoteHost::RemoteHost(const std::string& address) {
  // The holder's own unshare makes the namespace, and sleep keeps it alive for as long as the
  // holder lives.
  Command holder("unshare", {"--net", "--", "sleep", "infinity"});
  holder.in = Stdio::Null;
  auto child = spawn_process(holder);
  if (!child) throw std::runtime_error("start the remote namespace's holder");
  holder_ = std::move(*child);
  const std::string pid = std::to_string(holder_.pid());
  // The holder has unshared once its namespace differs from ours.
  for (int i = 0; i < 200; ++i) {
    char ours[64] = {}, theirs[64] = {};
    if (::readlink("/proc/self/ns/net", ours, sizeof ours - 1) > 0 &&
        ::readlink(("/proc/" + pid + "/ns/net").c_str(), theirs, sizeof theirs - 1) > 0 &&
        std::string_view(ours) != std::string_view(theirs)) {
      break;
    }
    ::usleep(10000);
  }
  auto in_remote = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"nsenter", "-t", pid, "-n"});
    return run_tool(std::move(args));
  };
  // remote1 moves straight into the holder's namespace by pid, while remote0 stays here to take
  // 192.0.2.1.
  EXPECT_TRUE(run_tool({"ip", "link", "add", "remote0", "type", "veth", "peer", "name", "remote1", "netns", pid}).status.success());
  EXPECT_TRUE(run_tool({"ip", "addr", "add", "192.0.2.1/32", "dev", "remote0"}).status.success());
  EXPECT_TRUE(run_tool({"ip", "link", "set", "remote0", "up"}).status.success());
  EXPECT_TRUE(run_tool({"ip", "route", "add", address + "/32", "dev", "remote0"}).status.success());
  EXPECT_TRUE(in_remote({"ip", "link", "set", "lo", "up"}).status.success());
  EXPECT_TRUE(in_remote({"ip", "addr", "add", address + "/32", "dev", "remote1"}).status.success());
  EXPECT_TRUE(in_remote({"ip", "link", "set", "remote1", "up"}).status.success());
  EXPECT_TRUE(in_remote({"ip", "route", "add", "192.0.2.1/32", "dev", "remote1"}).status.success());
  EXPECT_TRUE(in_remote({"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "remote1"}).status.success());
}

// Results are ignored: killing and reaping the holder is best effort.
RemoteHost::~RemoteHost() {
  (void)holder_.kill(SIGKILL);
  (void)holder_.wait_blocking();
}

// Only program and args change, to `nsenter -t <pid> -n -- program args...`; the command's other
// settings, such as environment and streams, carry over.
Command RemoteHost::inside(Command cmd) const {
  std::vector<std::string> args = {"-t", std::to_string(holder_.pid()), "-n", "--", cmd.program};
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  cmd.program = "nsenter";
  cmd.args = std::move(args);
  return cmd;
}

Output run_tool(std::vector<std::string> args) {
  std::string program = args.front();
  args.erase(args.begin());
  auto out = run_output_blocking(Command(program, std::move(args)));
  EXPECT_TRUE(out.ok()) << program;
  // After the failed expectation, a start failure yields an empty Output.
  return out.ok() ? std::move(*out) : Output{};
}

}  // namespace retort::testing
