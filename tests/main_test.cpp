// End-to-end: the built retort-core's exit codes and what it writes where.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include <cerrno>

#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "run_binary.hpp"
#include "test_paths.hpp"

namespace retort {
namespace {

using testing::BinaryOptions;
using testing::run_binary;

// Root with no way to tell whom to act for.
const BinaryOptions kPlainRoot{
    "", false, {{"SUDO_UID", std::nullopt}, {"SUDO_USER", std::nullopt}, {"SUDO_GID", std::nullopt}}, {}, 60};

TEST(Main, ExitCodesAndStreams) {
  if (::geteuid() != 0) GTEST_SKIP() << "the session rows expect to run as root";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // fragment of standard output ("" means empty)
    std::string err;  // fragment of standard error ("" means empty)
  } cases[] = {
      {{}, 2, "", "Usage: retort-core"},
      {{"--help"}, 0, "Usage: retort-core", ""},
      {{"help", "session"}, 0, "Usage: retort-core session", ""},
      {{"--version"}, 0, "retort-core 0.3.12\n", ""},
      {{"run"}, 2, "", "--spec"},
      {{"run", "--spec", "{}", "--manage-firewall=yes"}, 2, "", "--manage-firewall"},
      {{"session"}, 2, "", "Usage: retort-core session"},
      {{"session", "close", "S", "--pair", "main"}, 2, "", "expected pool:host[:force]"},
      {{"sandbox-smoke-test", "--help"}, 0, "Usage: retort-core sandbox-smoke-test", ""},
      {{"sandbox-smoke-test", "--bogus"}, 1, "", "smoke-test failed: "},
      // Root is given up before any verb runs; these fail in that step.
      {{"session", "list"}, 1, "",
       "retort-core is running as root but cannot determine which user to act for: run it through sudo from that "
       "user's account (sudo retort-core ...), or name the user with --as-user <name|uid>\n"},
      {{"session", "--as-user", "0", "list"}, 1, "",
       "resolved target user is root (uid 0) via root \u2014 dropping to root is not permitted\n"},
      {{"session", "--as-user", "no-such-user-retort", "show", "S"}, 1, "",
       "user no-such-user-retort not found in the password database\n"},
  };
  for (const auto& c : cases) {
    auto r = run_binary(c.args, kPlainRoot);
    std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.code, c.code) << shown << "\n" << r.err;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "") << shown;
    } else {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << shown << "\n" << r.out;
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << shown;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << shown << "\n" << r.err;
    }
  }
}

// A write to a closed pipe must fail the write, not kill the program; a closed
// standard output is reopened on the null device.
TEST(Main, SurvivesBrokenAndClosedStandardOutput) {
  std::string bin = testing::binary_path();
  {
    // The pipe's reading end is closed before the program starts, so its first
    // write meets a broken pipe whatever the timing.
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe.ok());
    pipe->first.reset();
    Command cmd(bin, {"--help"});
    int broken = pipe->second.get();
    cmd.pre_exec = [broken] { return ::dup2(broken, STDOUT_FILENO) < 0 ? errno : 0; };
    auto out = run_output_blocking(cmd);
    ASSERT_TRUE(out.ok()) << out.error().chain_text();
    EXPECT_EQ(out->status.code, 0) << out->err;
  }
  auto out = run_output_blocking(Command("sh", {"-c", "exec 1>&-; \"$0\" --help; echo \"code=$?\" >&2", bin}));
  ASSERT_TRUE(out.ok());
  EXPECT_NE(out->err.find("code=0"), std::string::npos) << out->err;
}

}  // namespace
}  // namespace retort
