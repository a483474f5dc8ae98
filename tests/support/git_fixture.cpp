/*
 * Runs the real git binary for test fixtures with a fixed identity and no system or global config,
 * optionally as another uid and gid. A failing git is recorded as a non-fatal test failure rather
 * than thrown. `init_bare` and `init_repo_with_commit` build repositories from these calls in
 * sequence.
 */
#include "git_fixture.hpp"

#include <grp.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "test_paths.hpp"

namespace retort::testing {

std::string git(const std::filesystem::path& dir, std::vector<std::string> args, std::optional<GitUser> as) {
  // The command text is built before the `-c` prefix is added, so failure messages show only the
  // caller's arguments.
  std::string shown = "git";
  for (const auto& a : args) shown += " " + a;
  // The tests read pools that belong to a scratch user.
  args.insert(args.begin(), {"-c", "safe.directory=*"});
  Command cmd("git", std::move(args));
  cmd.cwd = dir.native();
  // The tests' commits must not depend on the machine's git identity or config.
  cmd.set_env("GIT_CONFIG_NOSYSTEM", "1").set_env("GIT_CONFIG_GLOBAL", "/dev/null");
  cmd.set_env("GIT_AUTHOR_NAME", "Test").set_env("GIT_AUTHOR_EMAIL", "test@example.invalid");
  cmd.set_env("GIT_COMMITTER_NAME", "Test").set_env("GIT_COMMITTER_EMAIL", "test@example.invalid");
  if (as) {
    cmd.pre_exec = [as = *as]() -> int {
      // The supplementary groups and the gid are dropped while the process is still privileged.
      // After setresuid the process could no longer change them.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(as.gid, as.gid, as.gid) != 0 ||
          ::setresuid(as.uid, as.uid, as.uid) != 0) {
        return errno;
      }
      return 0;
    };
  }
  auto out = run_output_blocking(std::move(cmd));
  if (!out.ok() || !out->status.success()) {
    ADD_FAILURE() << shown << " in " << dir << " failed: " << (out.ok() ? out->err : out.error().chain_text());
    // The test keeps running after this failure, so callers get "" for the output.
    return "";
  }
  std::string text = out->out;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void init_bare(const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  git(path, {"init", "--quiet", "--bare", "--initial-branch=main"});
}

std::string init_repo_with_commit(const std::filesystem::path& path, const std::string& file,
                                  const std::string& content) {
  std::filesystem::create_directories(path);
  git(path, {"init", "--quiet", "--initial-branch=main"});
  write_file(path / file, content);
  // The "--" makes git read `file` as a path even when it begins with a dash.
  git(path, {"add", "--", file});
  git(path, {"commit", "--quiet", "-m", "first"});
  return git(path, {"rev-parse", "HEAD"});
}

}  // namespace retort::testing
