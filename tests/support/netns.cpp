#include "netns.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>

namespace retort::testing {

namespace {
constexpr int kNoNamespace = 77;
}

void run_in_private_netns(const std::function<void()>& body) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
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
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    ASSERT_EQ(errno, EINTR);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "cannot make a network namespace";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test body failed in its network namespace (see its messages above); "
      << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                              : "exit code " + std::to_string(WEXITSTATUS(status)));
}

Output run_tool(std::vector<std::string> args) {
  std::string program = args.front();
  args.erase(args.begin());
  auto out = run_output_blocking(Command(program, std::move(args)));
  EXPECT_TRUE(out.ok()) << program;
  return out.ok() ? std::move(*out) : Output{};
}

}  // namespace retort::testing
