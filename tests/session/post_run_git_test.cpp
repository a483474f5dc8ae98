// git after a run: the overrides that keep it from running what a workspace
// names, the bounded reading of its status, and the bounds of one command.
#include "session/post_run_git.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "test_paths.hpp"
#include "test_runtime.hpp"

namespace retort {
namespace {

using namespace std::chrono_literals;
using Overrides = std::vector<std::pair<std::string, std::string>>;

TEST(NeutralConfig, ProgramsAreOverriddenAndTheRestKept) {
  struct Case {
    std::string key;
    Overrides expected;
  } cases[] = {
      {"filter.x.clean", {{"filter.x.clean", ""}}},
      {"filter.Some Name.process", {{"filter.Some Name.process", ""}}},
      {"filter.x.required", {{"filter.x.required", "false"}}},
      {"diff.x.textconv", {{"diff.x.textconv", ""}}},
      {"merge.x.driver", {{"merge.x.driver", ""}}},
      {"core.fsmonitor", {{"core.fsmonitor", "false"}}},
      {"core.hookspath", {{"core.hookspath", "/dev/null"}}},
      {"core.sshcommand", {{"core.sshcommand", ""}}},
      {"core.pager", {{"core.pager", ""}}},
      {"pager.status", {{"pager.status", "false"}}},
      {"credential.https://example.invalid.helper", {{"credential.https://example.invalid.helper", ""}}},
      {"remote.origin.uploadpack", {{"remote.origin.uploadpack", ""}}},
      {"remote.origin.promisor", {{"remote.origin.promisor", "false"}}},
      {"gpg.ssh.program", {{"gpg.ssh.program", ""}}},
      {"core.bare", {}},
      {"user.name", {}},
      {"core.worktree", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(neutral_config({c.key}), c.expected) << c.key;
}

TEST(PorcelainPaths, CountsAllKeepsTheFirstAcrossPieces) {
  // Unquoted bytes, a rename's source in a field of its own, a name that is not UTF-8.
  const std::string output = std::string(" M a\n\"\303\251.txt\0R  new\0old\0?? b\0xx\0?? \377\0?? d", 41);
  for (size_t piece : {size_t{1}, size_t{3}, output.size()}) {
    PorcelainPaths paths(4);
    for (size_t at = 0; at < output.size(); at += piece) paths.feed(std::string_view(output).substr(at, piece));
    paths.finish();
    EXPECT_EQ(paths.count(), 5u) << piece;
    EXPECT_EQ(paths.kept(), (std::vector<std::string>{"a\n\"\u00e9.txt", "old -> new", "b", "\ufffd"})) << piece;
  }
}

// A process that runs: neither gone nor a zombie left to be reaped.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// The bounds of one command; whatever it started is gone once it has ended.
TEST(RunBounded, EndsWhatTheCommandStarted) {
  testing::TempDir dir;
  const std::string pid_file = (dir / "pid").native();
  struct Case {
    std::string name;
    std::string script;
    OutputBounds bounds;
    bool timed_out;
    bool cut;
  } cases[] = {
      // A daemon that keeps the command's output open, then the command ends.
      {"daemon", "sleep 60 & echo $! > " + pid_file + "; echo done", {5s, 1 << 20}, false, false},
      {"too slow", "sleep 60 & echo $! > " + pid_file + "; sleep 60", {300ms, 1 << 20}, true, false},
      {"too much", "sleep 60 & echo $! > " + pid_file + "; yes", {5s, 1 << 20}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(pid_file.c_str());
    Command cmd("sh", {"-c", c.script});
    auto start = std::chrono::steady_clock::now();
    auto out = testing::test_runtime().block_on(run_bounded(cmd, "retort-test-bounded", c.bounds));
    ASSERT_TRUE(out) << out.error().chain_text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(out->timed_out, c.timed_out);
    EXPECT_EQ(out->cut, c.cut);
    EXPECT_LE(out->out.size(), size_t{1} << 20);
    pid_t daemon = std::stoi(testing::read_file(pid_file));
    EXPECT_FALSE(alive(daemon));
  }
}

// A cut-off ends a command at once with what it started, from another thread,
// and starts none after it.
TEST(RunBounded, CutOffEndsTheCommandAndStartsNoneAfter) {
  testing::TempDir dir;
  const std::string pid_file = (dir / "pid").native();
  auto cut_off = std::make_shared<CutOff>();
  OutputBounds bounds;  // a minute: the cut comes long before
  bounds.cut_off = cut_off;
  std::thread cutter([&] {
    // Once the command has started its daemon.
    while (::access(pid_file.c_str(), F_OK) != 0) std::this_thread::sleep_for(10ms);
    cut_off->cut();
  });
  Command cmd("sh", {"-c", "sleep 60 & echo $! > " + pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file +
                               "; sleep 60"});
  auto start = std::chrono::steady_clock::now();
  auto out = testing::test_runtime().block_on(run_bounded(cmd, "retort-test-cut-off", bounds));
  cutter.join();
  ASSERT_TRUE(out) << out.error().chain_text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(out->stopped);
  EXPECT_FALSE(out->timed_out);
  EXPECT_FALSE(out->success());
  EXPECT_FALSE(alive(std::stoi(testing::read_file(pid_file))));

  const std::string marker = (dir / "ran").native();
  Command after("sh", {"-c", "touch " + marker});
  auto refused = testing::test_runtime().block_on(run_bounded(after, "retort-test-cut-off", bounds));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->stopped);
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace retort
