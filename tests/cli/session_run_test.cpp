// `retort-core run --session` on the host, end to end: the built program as
// root acting for a user the test creates, a session opened on a real host
// repository, and shell scripts as agents that work in the run's clone.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/json_out.hpp"
#include "base/text.hpp"
#include "git_fixture.hpp"
#include "guest_image.hpp"
#include "images/oci_cache.hpp"
#include "netns.hpp"
#include "run_binary.hpp"
#include "scratch_user.hpp"
#include "test_paths.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using testing::BinaryOptions;
using testing::BinaryRun;
using testing::ScratchUser;
using testing::TempDir;
using Args = std::vector<std::string>;

// The agent's own git identity, so its commits need no configuration.
const std::string kCommit = "git -c user.name=agent -c user.email=agent@example.invalid commit -q";

class SessionRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ::chmod(dir_.path().c_str(), 0755);
    fs::create_directories(dir_ / "tmp");
    user_.emplace("rtsr", dir_ / "home");
    ASSERT_TRUE(user_->ok()) << user_->error();
    host_ = home() / "host";
    fs::create_directories(host_);
    ASSERT_EQ(::chown(host_.c_str(), user_->uid(), user_->gid()), 0);
    git(host_, {"init", "-q", "--initial-branch=main"});
    git(host_, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "one"});
    git(host_, {"checkout", "-q", "-b", "dev"});
    git(host_, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "two"});
    git(host_, {"checkout", "-q", "-b", "work"});
    BinaryRun open = program({"session", "--as-user", user_->name(), "open", host_.native(), "--mirror", "main",
                              "--mirror", "dev"});
    ASSERT_EQ(open.code, 0) << open.err;
    id_ = Json::parse(open.out)["id"];
  }

  void TearDown() override {
    if (!user_) return;
    // Everything the run made belongs to the user it acted for.
    for (auto it = fs::recursive_directory_iterator(home()); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st;
      ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, user_->uid()) << it->path();
    }
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path session_dir() const { return home() / ".local/share/retort/sessions" / id_; }
  fs::path pool() const { return session_dir() / "pool"; }

  std::string git(const fs::path& cwd, const Args& words) const {
    return testing::git(cwd, words, testing::GitUser{user_->uid(), user_->gid()});
  }

  BinaryRun program(const Args& args, std::vector<BinaryOptions::Reply> replies = {}, int timeout_seconds = 60) const {
    BinaryOptions o;
    o.env = {{"SUDO_USER", std::nullopt}, {"SUDO_UID", std::nullopt}, {"SUDO_GID", std::nullopt},
             {"HOME", "/root"},           {"XDG_DATA_HOME", std::nullopt}, {"GIT_CONFIG_GLOBAL", std::nullopt},
             // The microVM's directory, and a DNS upstream that stays on loopback.
             {"TMPDIR", (dir_ / "tmp").native()}, {"RETORT_DNS_UPSTREAM", "127.0.0.1:9"}};
    if (path_prefix_) o.env.emplace_back("PATH", path_prefix_->native() + ":" + std::getenv("PATH"));
    o.env.insert(o.env.end(), env_.begin(), env_.end());
    o.timeout_seconds = timeout_seconds;
    o.replies = replies.empty() ? replies_ : std::move(replies);
    return testing::run_binary(args, o);
  }

  // `run --session` with `script` as the agent on a clone of host/main, sent
  // SIGTERM once standard output holds `after`; killed after `timeout_seconds`.
  BinaryRun run_signalled(const std::string& script, const std::string& after, int timeout_seconds) {
    fs::path agent = dir_ / fmt::format("agent{}.sh", count_++);
    testing::write_file(agent, "#!/bin/sh\nset -e\n" + script + "\n", 0755);
    Json spec = {{"adapter", "plain"},
                 {"cmd", {agent.native()}},
                 {"wall-clock-seconds", 30},
                 {"branching-strategy", {{"kind", "pool-clone"}, {"base", "host/main"}, {"import", Json::array()}}}};
    return program({"run", "--as-user", user_->name(), "--session", id_, "--spec", spec.dump()},
                   {{after, "", SIGTERM}}, timeout_seconds);
  }

  // `run --session` with `script` as the agent and `members` over the defaults
  // (a clone of host/main).
  BinaryRun run(const std::string& script, Json members = Json::object(), int timeout_seconds = 60) {
    fs::path agent = dir_ / fmt::format("agent{}.sh", count_++);
    testing::write_file(agent, "#!/bin/sh\nset -e\n" + script + "\n", 0755);
    return run_spec({agent.native()}, std::move(members), {}, timeout_seconds);
  }

  BinaryRun run_spec(const Args& cmd, Json members, const Args& extra, int timeout_seconds = 60) {
    Json spec = {{"adapter", "plain"},
                 {"cmd", cmd},
                 {"wall-clock-seconds", 30},
                 {"branching-strategy", {{"kind", "pool-clone"}, {"base", "host/main"}, {"import", Json::array()}}}};
    spec.update(members);
    Args args = {"run", "--as-user", user_->name(), "--session", id_, "--spec", spec.dump()};
    args.insert(args.end(), extra.begin(), extra.end());
    return program(args, {}, timeout_seconds);
  }

  // `run --session` in a microVM of the stand-in monitor whose guest, a busybox
  // with the host's git, runs `script` with sh in its workspace disk. Runs
  // inside a network namespace of its own; `check` sees the run there.
  // `firecracker` replaces the stand-in monitor.
  // `before` runs in that namespace before the run starts.
  void sandboxed(const std::string& script, Json members, const std::function<void(const BinaryRun&)>& check,
                 std::optional<fs::path> firecracker = std::nullopt, const std::function<void()>& before = {}) {
    if (!rootfs_) {
      rootfs_ = testing::make_guest_image(dir_ / "image", {"/usr/bin/git"});
      testing::write_file(dir_ / "vmlinux", "kernel");
    }
    Json small = {{"stop-grace-seconds", 1}, {"memory-mb", 256}, {"vcpus", 1}, {"workspace-disk-mb", 64}};
    small.update(members);
    testing::run_in_private_netns([&] {
      if (before) before();
      BinaryRun r = run_spec({"sh", "-c", "set -e\n" + script}, small,
                             {"--kernel", (dir_ / "vmlinux").native(), "--rootfs", rootfs_->native(),
                              "--firecracker", firecracker.value_or(testing::firecracker_standin_path()).native()});
      check(r);
    });
  }

  // Why a test cannot build a Debian image with scripts/guest-image.sh and boot
  // it here; empty when it can.
  static std::string debian_image_unbuildable() {
    if (auto why = testing::guest_boot_unavailable(); !why.empty()) return why;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return "builds a Debian image with a shell script: runs in the plain pass only";
#endif
    auto probe = run_output_blocking(Command("curl", {"-sfI", "--max-time", "15",
                                                      "http://deb.debian.org/debian/dists/bookworm/InRelease"})
                                         .set_env("LC_ALL", "C"));
    if (!probe || !probe->status.success()) return "the Debian package archive cannot be reached";
    return "";
  }

  static std::string last_line(const std::string& out) {
    std::string trimmed = out.substr(0, out.empty() ? 0 : out.size() - 1);
    size_t nl = trimmed.rfind('\n');
    return nl == std::string::npos ? out : out.substr(nl + 1);
  }
  static std::string run_id_of(const BinaryRun& r) {
    Json line = Json::parse(last_line(r.out), nullptr, false);
    return line.is_object() ? line.value("run_id", "") : "";
  }
  // What a failed run keeps of the agent's commits.
  enum class Kept { Nothing, RunBranch, Workspace, Disk };
  // A run that failed after it started: the last line of standard error begins
  // with `err`, meta.json names `exit_reason`, and only what `kept` says is
  // left: the workspace, a run branch in the pool, or a sandboxed run's
  // workspace disk in its VM directory.
  void expect_failed_run(const BinaryRun& r, const std::string& err, const std::string& exit_reason,
                         Kept kept = Kept::Nothing) const {
    EXPECT_EQ(r.code, 1);
    // git's own message may span lines.
    EXPECT_EQ(r.err.substr(std::min(r.err.find("session run failed: "), r.err.size()), err.size()), err) << r.err;
    Json started = Json::parse(r.out.substr(0, r.out.find('\n')), nullptr, false);
    ASSERT_TRUE(started.is_object() && started.value("type", "") == "run_started") << r.out;
    const std::string run_id = started["run_id"];
    Json meta = Json::parse(testing::read_file(session_dir() / "runs" / run_id / "meta.json"));
    EXPECT_EQ(meta["exit_reason"], exit_reason);
    EXPECT_TRUE(meta.contains("ended_at"));
    const fs::path workspace = home() / ".local/share/retort/sessions/.workspace" / (id_ + "-" + run_id);
    EXPECT_EQ(fs::exists(workspace), kept == Kept::Workspace);
    EXPECT_EQ(git(pool(), {"for-each-ref", "--format=%(refname)", "refs/heads/runs/"}),
              kept == Kept::RunBranch ? "refs/heads/runs/" + run_id : "");
    if (kept == Kept::Workspace) {
      EXPECT_NE(r.err.find(fmt::format("the agent's work is kept in {}: the session's next run brings its commits "
                                       "into the pool as runs/{}",
                                       workspace.native(), run_id)),
                std::string::npos)
          << r.err;
    }
    EXPECT_EQ(fs::exists(vm_dir_of(run_id)), kept == Kept::Disk);
    if (kept == Kept::Disk) {
      EXPECT_NE(r.err.find(fmt::format("; the agent's work is kept in {}: the session's next run brings its commits "
                                       "into the pool as runs/{}",
                                       (vm_dir_of(run_id) / "workspace.ext4").native(), run_id)),
                std::string::npos)
          << r.err;
    }
    if (kept == Kept::RunBranch) {
      EXPECT_NE(r.err.find(fmt::format("the run's commits are kept in the session's pool as runs/{}", run_id)),
                std::string::npos)
          << r.err;
      git(pool(), {"update-ref", "-d", "refs/heads/runs/" + run_id});
    }
  }

  // The directory of a sandboxed run's microVM.
  fs::path vm_dir_of(const std::string& run_id) const { return dir_ / "tmp" / ("retort-fc-" + run_id); }

  // The session's next run (on the host) brings the commit "a" that the
  // sandboxed run `run_id` left on its workspace disk into the pool as
  // runs/<run id>, and nothing of that run is left.
  void expect_disk_brought_back(const std::string& run_id) {
    const fs::path image = vm_dir_of(run_id) / "workspace.ext4";
    ASSERT_TRUE(fs::exists(image));
    EXPECT_EQ(git(pool(), {"for-each-ref", "refs/heads/runs/" + run_id}), "");
    BinaryRun next = run("true");
    ASSERT_EQ(next.code, 0) << next.err;
    EXPECT_NE(next.err.find(fmt::format("[session] the commits of run {} left in {} are now in the pool as runs/{}",
                                        run_id, image.native(), run_id)),
              std::string::npos)
        << next.err;
    EXPECT_EQ(git(pool(), {"log", "-1", "--format=%s", "refs/heads/runs/" + run_id}), "a");
    EXPECT_EQ(git(pool(), {"rev-parse", "refs/heads/runs/" + run_id + "~1"}), git(pool(), {"rev-parse", "host/main"}));
    EXPECT_FALSE(fs::exists(vm_dir_of(run_id)));
    const fs::path seed = home() / ".local/share/retort/sessions/.workspace" / (id_ + "-" + run_id);
    EXPECT_FALSE(fs::exists(seed));
    EXPECT_FALSE(fs::exists(seed.native() + ".lock"));
    git(pool(), {"update-ref", "-d", "refs/heads/runs/" + run_id});
  }

  // The run's id and its last commit, once the pool is seen to hold that commit
  // as runs/<run id> and as "feature", two commits past host/main.
  std::pair<std::string, std::string> two_commits_on_feature(const BinaryRun& r) const {
    const std::string run_id = run_id_of(r);
    EXPECT_EQ(run_id.size(), 26u) << r.out;
    const std::string sha = git(pool(), {"rev-parse", "refs/heads/runs/" + run_id});
    EXPECT_EQ(git(pool(), {"rev-parse", "refs/heads/feature"}), sha);
    EXPECT_EQ(git(pool(), {"rev-list", "--count", "refs/heads/host/main.." + sha}), "2");
    return {run_id, sha};
  }
  static std::vector<Json> warnings(const BinaryRun& r) {
    std::vector<Json> found;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      Json ev = Json::parse(line, nullptr, false);
      if (ev.is_object() && ev.value("type", "") == "run_warning") found.push_back(ev);
    }
    return found;
  }

  TempDir dir_;
  std::optional<ScratchUser> user_;
  std::optional<fs::path> rootfs_;
  // Put first on the program's PATH when set.
  std::optional<fs::path> path_prefix_;
  // More of the program's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
  // What the program is sent while it runs.
  std::vector<BinaryOptions::Reply> replies_;
  fs::path host_;
  std::string id_;
  int count_ = 0;
};

TEST_F(SessionRun, CommitsComeBackIntoThePoolWithTheResultLine) {
  BinaryRun r = run("git fetch -q 2>/dev/null || true\n"
                    "test \"$(git rev-parse --abbrev-ref HEAD)\" = feature\n"
                    "git rev-parse -q --verify refs/heads/host/dev >/dev/null\n"
                    "echo a > a.txt; git add a.txt; " + kCommit + " -m a\n"
                    "echo b > b.txt; git add b.txt; " + kCommit + " -m b\n"
                    "git mv a.txt c.txt; echo loose > loose.txt",
                    {{"output-branch", "feature"},
                     {"branching-strategy",
                      {{"kind", "pool-clone"}, {"base", "host/main"}, {"import", Json::array({"host/dev"})}}}});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto [run_id, sha] = two_commits_on_feature(r);
  // The run id comes first on standard error, as soon as the run has one.
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), run_id) << r.err;
  EXPECT_EQ(last_line(r.out),
            fmt::format("{{\"output_branch_pushed\":\"feature\",\"pool_sha\":\"{}\",\"run_id\":\"{}\","
                        "\"uncommitted_paths\":[\"a.txt -> c.txt\",\"loose.txt\"]}}\n",
                        sha, run_id));
  auto warned = warnings(r);
  ASSERT_EQ(warned.size(), 1u) << r.out;
  EXPECT_EQ(warned[0]["reason"], "uncommitted_changes");
  EXPECT_EQ(warned[0]["count"], 2);

  // The run's records stay under the session; its workspace is gone.
  fs::path run_dir = session_dir() / "runs" / run_id;
  Json spec = Json::parse(testing::read_file(run_dir / "spec.json"));
  EXPECT_EQ(spec["output_branch"], "feature");
  EXPECT_EQ(spec["branching_strategy"]["import"], Json::array({"host/dev"}));
  Json meta = Json::parse(testing::read_file(run_dir / "meta.json"));
  EXPECT_EQ(meta["exit_reason"], "agent_exit");
  EXPECT_NE(testing::read_file(run_dir / "transcript.ndjson").find("\"session_id\":\"" + id_ + "\""),
            std::string::npos);
  EXPECT_FALSE(fs::exists(home() / ".local/share/retort/sessions/.workspace" / (id_ + "-" + run_id)));
}

TEST_F(SessionRun, RunsWithoutCommitsOrWithoutAClone) {
  struct Case {
    std::string name;
    std::string script;
    Json members;
    std::string reason;  // of the one run_warning
  } cases[] = {
      {"no commits", "true", Json::object(), "no_commits"},
      {"git removed", "rm -rf .git", Json::object(), "no_git_in_workspace"},
      // Strategy "none": the agent starts in an empty directory of its own.
      {"none", "test -z \"$(ls -A)\"; test -w .", {{"branching-strategy", {{"kind", "none"}}}}, "no_git_in_workspace"},
  };
  for (const auto& c : cases) {
    BinaryRun r = run(c.script, c.members);
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    const std::string run_id = run_id_of(r);
    EXPECT_EQ(last_line(r.out), fmt::format("{{\"output_branch_pushed\":null,\"pool_sha\":null,\"run_id\":\"{}\","
                                            "\"uncommitted_paths\":[]}}\n",
                                            run_id))
        << c.name;
    auto warned = warnings(r);
    ASSERT_EQ(warned.size(), 1u) << c.name;
    EXPECT_EQ(warned[0]["reason"], c.reason) << c.name;
    EXPECT_EQ(git(pool(), {"for-each-ref", "--format=%(refname)", "refs/heads/runs/"}), "") << c.name;
  }
}

// Whatever the agent plants in its workspace's repository runs nothing when
// the program reads the workspace and fetches its commits.
TEST_F(SessionRun, PlantedGitConfigurationNeverRuns) {
  fs::path marker = home() / "marker";
  std::string touch = fmt::format("#!/bin/sh\necho $(id -u) >> {}\n", marker.native());
  testing::write_file(dir_ / "payload.sh", touch, 0755);
  std::string payload = (dir_ / "payload.sh").native();
  BinaryRun r = run("echo a > a.txt; git add a.txt; " + kCommit + " -m a\n"
                    "echo dirty >> a.txt\n"
                    "git config core.fsmonitor " + payload + "\n"
                    "git config credential.helper '!" + payload + "'\n"
                    "git config core.sshCommand " + payload + "\n"
                    "for h in pre-auto-gc post-checkout reference-transaction post-index-change fsmonitor-watchman "
                    "pre-push; do cp " + payload + " .git/hooks/$h; done\n"
                    "git config core.hooksPath .git/hooks");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(marker)) << testing::read_file(marker);
  const std::string run_id = run_id_of(r);
  EXPECT_NE(git(pool(), {"rev-parse", "refs/heads/runs/" + run_id}), "");
  EXPECT_NE(last_line(r.out).find("\"uncommitted_paths\":[\"a.txt\"]"), std::string::npos) << r.out;
}

// Failures once the run is under way: an agent that cannot start fails the
// backend; a fetch into the pool that fails after the agent committed fails the
// import. Either way the run fails with its line and meta.json names the
// failure; the agent's commits are never lost: another run's output branch of
// the same name (two runs with one output branch) leaves them as
// runs/<run id>, a fetch that fails leaves them in the workspace.
TEST_F(SessionRun, FailingBackendOrFetch) {
  struct Case {
    std::string name;
    Args cmd;            // the agent when it is no script
    std::string script;  // else the agent's script
    std::string err;     // the beginning of standard error
    std::string exit_reason;
    Kept kept;
  } cases[] = {
      {"agent cannot start", {(dir_ / "missing-agent").native()}, "",
       "session run failed: agent supervisor error: cannot start the agent program \"" + (dir_ / "missing-agent").native() +
           "\": No such file or directory (os error 2); check the path, and that the file is executable\n",
       "supervisor_error", Kept::Nothing},
      // Another run (here the agent itself, which owns the pool) took the
      // output branch meanwhile.
      {"output branch taken meanwhile", {}, "echo a > a.txt; git add a.txt; " + kCommit + " -m a\n"
       "git -C " + pool().native() + " branch feature refs/heads/host/main",
       "session run failed: sandbox fetch error: pool error: ref \"feature\" already exists in pool; refusing to "
       "overwrite; ", "extraction_error", Kept::RunBranch},
      // The commit's own object is gone: git cannot send it.
      {"commit object lost", {}, "echo a > a.txt; git add a.txt; " + kCommit + " -m a\n"
       "h=$(git rev-parse HEAD); rm -f .git/objects/$(echo $h | cut -c1-2)/$(echo $h | cut -c3-)",
       "session run failed: sandbox fetch error: hardened git fetch failed: ", "extraction_error", Kept::Workspace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json members = {{"output-branch", "feature"}};
    BinaryRun r = c.script.empty() ? run_spec(c.cmd, members, {}) : run(c.script, members);
    expect_failed_run(r, c.err, c.exit_reason, c.kept);
    git(pool(), {"update-ref", "-d", "refs/heads/feature"});
  }
}

// No record of a session run shows a secret: not spec.json, not the result
// line, not the transcript's warning, not the agent's history, whatever the
// agent names after it or writes down.
TEST_F(SessionRun, SecretsStayOutOfEveryRecord) {
  const std::string secret = "s3cr3t-v4lue";
  BinaryRun r = run("touch loose-" + secret + ".txt\n"
                    "mkdir .claude; echo \"{\\\"tool_result\\\":\\\"$MODE\\\"}\" > .claude/log.jsonl\n"
                    "echo a > a.txt; git add a.txt .claude; " + kCommit + " -m a",
                    {{"secrets", {{"TOKEN", secret}}}, {"env", {{"MODE", secret}}}, {"output-branch", "out-" + secret}});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string run_id = run_id_of(r);
  fs::path run_dir = session_dir() / "runs" / run_id;
  const std::string spec = testing::read_file(run_dir / "spec.json");
  const std::string cmd = testing::read_file(dir_ / "agent0.sh");
  ASSERT_NE(cmd.find(secret), std::string::npos);
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"spec.json", spec},
           {"standard output", r.out},
           {"standard error", r.err},
           {"transcript", testing::read_file(run_dir / "transcript.ndjson")},
           {"meta.json", testing::read_file(run_dir / "meta.json")},
           {"agent history", testing::read_file(run_dir / "agent-history/.claude/log.jsonl")}}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << name << ": " << text;
  }
  EXPECT_EQ(testing::read_file(run_dir / "agent-history/.claude/log.jsonl"), "{\"tool_result\":\"<redacted:TOKEN>\"}\n");
  EXPECT_NE(last_line(r.out).find("\"output_branch_pushed\":\"out-<redacted:TOKEN>\""), std::string::npos) << r.out;
  EXPECT_NE(last_line(r.out).find("\"uncommitted_paths\":[\"loose-<redacted:TOKEN>.txt\"]"), std::string::npos)
      << r.out;
  EXPECT_EQ(Json::parse(spec)["env_keys"], Json::array({"MODE"}));
}

// A secret beyond ASCII reaches no record in the forms it takes there: the
// octal quoting git gives a file name, the \uXXXX spelling of a JSON writer
// (in the agent's output, escaped once more in the transcript), a history
// file's name.
TEST_F(SessionRun, SecretsBeyondAsciiStayOutInEveryForm) {
  const std::string secret = "s\u00e9cret-v\u00e4lue";
  BinaryRun r = run("touch \"loose-$MODE.txt\"\n"
                    "printf '%s\\n' '{\"k\":\"s\\u00e9cret-v\\u00e4lue\"}'\n"
                    "mkdir .claude; echo x > \".claude/$MODE.jsonl\"\n"
                    "echo a > a.txt; git add a.txt .claude; " + kCommit + " -m a",
                    {{"secrets", {{"TOKEN", secret}}}, {"env", {{"MODE", secret}}}});
  ASSERT_EQ(r.code, 0) << r.err;
  const fs::path run_dir = session_dir() / "runs" / run_id_of(r);
  const std::string transcript = testing::read_file(run_dir / "transcript.ndjson");
  for (const std::string& form :
       {secret, std::string("s\\303\\251cret"), std::string("s\\u00e9cret"), std::string("s\\\\u00e9cret")}) {
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"standard output", r.out}, {"standard error", r.err}, {"transcript", transcript}}) {
      EXPECT_EQ(text.find(form), std::string::npos) << name << " holds " << form << ": " << text;
    }
  }
  EXPECT_NE(last_line(r.out).find("\"uncommitted_paths\":[\"loose-<redacted:TOKEN>.txt\"]"), std::string::npos)
      << r.out;
  EXPECT_EQ(testing::read_file(run_dir / "agent-history/.claude/<redacted:TOKEN>.jsonl"), "x\n");
}

// A stop signal during the run's own work before or after the agent (git is
// slowed so that the signal lands there) ends nothing early: the run ends with
// "run_ended", meta.json gets its end, the import completes, the workspace goes
// and the result line is printed.
TEST_F(SessionRun, StopSignalAroundTheAgentLetsTheRecordsFinish) {
  fs::path slow = dir_ / "slowbin";
  fs::create_directories(slow);
  testing::write_file(slow / "git", "#!/bin/sh\nsleep 0.3\nexec /usr/bin/git \"$@\"\n", 0755);
  struct Case {
    std::string name;
    std::string after;  // the standard-output text the signal follows
    std::string script;
    std::string reason;  // of "run_ended"
    bool commits;
  } cases[] = {
      // Before the agent starts: the program reads the workspace's HEAD first.
      {"at run_started", "\"type\":\"run_started\"", "sleep 20", "stopped", false},
      // After "run_ended", during the import: its first warning comes before the fetch.
      {"during the import", "\"type\":\"run_warning\"",
       "echo a > a.txt; git add a.txt; " + kCommit + " -m a; touch loose", "agent_exit", true},
  };
  path_prefix_ = slow;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryRun r = run_signalled(c.script, c.after, 60);
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    const std::string run_id = run_id_of(r);
    ASSERT_EQ(run_id.size(), 26u) << r.out;
    EXPECT_NE(r.out.find("\"reason\":\"" + c.reason + "\""), std::string::npos) << r.out;
    Json meta = Json::parse(testing::read_file(session_dir() / "runs" / run_id / "meta.json"));
    EXPECT_TRUE(meta.contains("ended_at"));
    EXPECT_EQ(meta["exit_reason"], "agent_exit");
    EXPECT_TRUE(fs::is_empty(home() / ".local/share/retort/sessions/.workspace"));
    const std::string runs = git(pool(), {"for-each-ref", "--format=%(refname)", "refs/heads/runs/" + run_id});
    EXPECT_EQ(runs.empty(), !c.commits) << runs;
  }
}

// Files that the agent plants where git looks after the run, or in the pool,
// cannot hold the program up: the run ends at once with a clear failure and its
// records whole, and a later run of the session is refused as fast.
TEST_F(SessionRun, PlantedSpecialFilesAreRefusedBeforeGitLooks) {
  const std::string commit = "echo a > a.txt; git add a.txt; " + kCommit + " -m a\n";
  struct Case {
    std::string name;
    std::string script;
    std::string err;
  } cases[] = {
      {"alternates a pipe", commit + "mkfifo .git/objects/info/alternates",
       "session run failed: workspace refused after the run: \".git/objects/info/alternates\" is a named pipe\n"},
      {".gitignore a pipe", commit + "mkfifo .gitignore",
       "session run failed: workspace refused after the run: \".gitignore\" is a named pipe\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failed_run(run(c.script), c.err, "extraction_error");
  }

  // In the pool, as the next git on it would open it.
  fs::path planted = pool() / "packed-refs";
  BinaryRun r = run(commit + "mkfifo " + planted.native());
  const std::string refused = "session run failed: pool refused: \"packed-refs\" is a named pipe\n";
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with(refused)) << r.err;
  const std::string run_id = r.err.substr(0, r.err.find('\n'));
  Json meta = Json::parse(testing::read_file(session_dir() / "runs" / run_id / "meta.json"));
  EXPECT_EQ(meta["exit_reason"], "extraction_error");
  EXPECT_TRUE(meta.contains("ended_at"));
  fs::path ran = home() / "ran";
  BinaryRun later = run("touch " + ran.native());
  EXPECT_EQ(later.code, 1);
  EXPECT_TRUE(later.err.ends_with(refused)) << later.err;
  EXPECT_FALSE(fs::exists(ran));
  fs::remove(planted);
  EXPECT_EQ(git(pool(), {"for-each-ref", "--format=%(refname)", "refs/heads/runs/"}), "");
  EXPECT_TRUE(fs::is_empty(home() / ".local/share/retort/sessions/.workspace"));
}

// A workspace or a pool that the agent made hostile ends the run with a clear
// failure and its records whole, never with a crash or a system limit, and a
// committed link that git never follows costs nothing. The walks' depth bound
// is set low here.
TEST_F(SessionRun, HostileTreesAndConfigurationEndCleanly) {
  env_ = {{"RETORT_TREE_MAX_DEPTH", "8"}};
  const std::string commit = "echo a > a.txt; git add a.txt; " + kCommit + " -m a\n";
  struct Case {
    std::string name;
    std::string script;
    std::string err;  // empty: the commit comes back
  } cases[] = {
      {"a symbolic .gitignore committed", "ln -s /dev/null .gitignore; git add .gitignore; " + kCommit + " -m l", ""},
      {"a work tree deeper than the bound", commit + "mkdir -p n/d/d/d/d/d/d/d/d/d",
       "workspace refused after the run: \"n/d/d/d/d/d/d/d/d\" is nested deeper than 8 directories"},
      {"more configuration than the bound", commit + "for i in $(seq 4100); do printf '[x]\\n\\tk = v\\n'; done >> .git/config",
       "more than 4096 entries, the first past them \"x.k\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryRun r = run(c.script);
    if (c.err.empty()) {
      ASSERT_EQ(r.code, 0) << r.err;
      const std::string ref = "refs/heads/runs/" + run_id_of(r);
      EXPECT_NE(git(pool(), {"rev-parse", ref}), "");
      git(pool(), {"update-ref", "-d", ref});
      continue;
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    expect_failed_run(r, "session run failed: ", "extraction_error");
  }

  // Planted in the pool: this run and every later one are refused before git looks.
  const std::string refused = "session run failed: pool refused: \"refs/n/d/d/d/d/d/d/d\" is nested deeper than 8 "
                              "directories\n";
  BinaryRun r = run(commit + "mkdir -p " + (pool() / "refs/n/d/d/d/d/d/d/d/d").native());
  EXPECT_TRUE(r.err.ends_with(refused)) << r.err;
  fs::path ran = home() / "ran";
  BinaryRun later = run("touch " + ran.native());
  EXPECT_TRUE(later.err.ends_with(refused)) << later.err;
  EXPECT_FALSE(fs::exists(ran));
  fs::remove_all(pool() / "refs/n");
}

// Stop signals before the agent end a pool git or the clone that would run out
// its own bound (a minute, an hour): the first within the grace, a second at
// once. Here git hangs at that step; the program's pid is its parent's.
TEST_F(SessionRun, StopSignalsBeforeTheAgentEndAHangingGit) {
  fs::path wrap = dir_ / "hangbin";
  fs::create_directories(wrap);
  // Written by git as the acting user.
  fs::create_directories(dir_ / "marks");
  ::chmod((dir_ / "marks").c_str(), 0777);
  const fs::path marker = dir_ / "marks/hanging";
  // The step comes in a file: git as the user gets a login's environment.
  const fs::path step = dir_ / "marks/step";
  testing::write_file(wrap / "git",
                      fmt::format("#!/bin/sh\ncase \" $* \" in *\" $(cat {0}) \"*) echo $PPID > {1}.new; mv {1}.new {1}; "
                                  "exec sleep 600;; esac\n"
                                  "exec /usr/bin/git \"$@\"\n",
                                  step.native(), marker.native()),
                      0755);
  path_prefix_ = wrap;
  struct Case {
    std::string step;  // the git subcommand that hangs
    int signals;
  } cases[] = {{"show-ref", 1}, {"clone", 1}, {"clone", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + " " + std::to_string(c.signals));
    fs::remove(marker);
    testing::write_file(step, c.step, 0644);
    std::string seen;
    std::thread stopper([&] {
      for (int i = 0; i < 3000 && !fs::exists(marker); ++i) ::usleep(10000);
      pid_t pid = std::atoi(testing::read_file(marker).c_str());
      // The program, not whatever else has that pid.
      seen = testing::read_file(fmt::format("/proc/{}/comm", pid));
      if (pid <= 0 || seen != "retort-core\n") return;
      for (int i = 0; i < c.signals; ++i) ::kill(pid, SIGTERM);
    });
    BinaryRun r = run("touch " + (home() / "ran").native(), Json::object());
    stopper.join();
    EXPECT_EQ(r.code, 1) << r.err << "the program was " << seen;
    EXPECT_NE(r.err.find("(stopped)"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(home() / "ran"));
    const fs::path workspaces = home() / ".local/share/retort/sessions/.workspace";
    EXPECT_TRUE(!fs::exists(workspaces) || fs::is_empty(workspaces));
  }
}

// A stop signal after the agent ends a git that waits on a named pipe the
// checks cannot see (outside the workspace, named by a nested repository; an
// include of the pool's configuration): the program ends within seconds, with
// "run_ended", meta.json's end, and the commits kept: in the pool when only the
// list of uncommitted paths waited, else in the workspace, with a clear failure.
TEST_F(SessionRun, StopSignalEndsAGitThatWaitsAfterTheAgent) {
  const std::string commit = "echo a > a.txt; git add a.txt; " + kCommit + " -m a\n";
  const fs::path outside = home() / "outside";
  struct Case {
    std::string name;
    std::string script;
    std::string after;  // the standard-output text the signal follows
    std::function<void()> clean;
    Kept kept;          // a stop during the fetch keeps the agent's work
  } cases[] = {
      {"status reads a nested repository's HEAD",
       commit + fmt::format("mkdir -p {0}/objects {0}/refs; mkfifo {0}/HEAD; mkdir sub; echo 'gitdir: {0}' > sub/.git",
                            outside.native()),
       "\"type\":\"run_ended\"", [&] { fs::remove_all(outside); }, Kept::RunBranch},
      {"the pool's configuration includes a pipe",
       commit + "touch loose\n" +
           fmt::format("mkfifo {0}; git -C {1} config include.path {0}", outside.native(), pool().native()),
       "\"type\":\"run_warning\"",
       [&] {
         fs::remove(outside);
         git(pool(), {"config", "--unset", "include.path"});
       },
       Kept::Workspace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Well below the bound of one git: only the signal can end it in time.
    BinaryRun r = run_signalled(c.script, c.after, 40);
    c.clean();
    if (c.kept == Kept::RunBranch) {
      ASSERT_EQ(r.code, 0) << r.err;
      const std::string run_id = run_id_of(r);
      EXPECT_EQ(Json::parse(last_line(r.out))["pool_sha"], git(pool(), {"rev-parse", "refs/heads/runs/" + run_id}));
      auto warned = warnings(r);
      ASSERT_FALSE(warned.empty()) << r.out;
      EXPECT_EQ(warned.back()["reason"], "stopped_after_agent");
      git(pool(), {"update-ref", "-d", "refs/heads/runs/" + run_id});
      continue;
    }
    expect_failed_run(r,
                      std::string("session run failed: stopped by a signal after the agent ended, before its results "
                                  "were imported") +
                          (c.kept == Kept::Workspace ? "; " : "\n"),
                      "extraction_error", c.kept);
    EXPECT_NE(r.out.find("\"type\":\"run_ended\""), std::string::npos) << r.out;
  }
}

// A stop after the agent has ended keeps its commits: the history copy and the
// list of uncommitted paths, which keep none of them, end at once, the checks
// and the fetch go on within the grace, and the run says so. A second stop
// ends the run at once and keeps the workspace, whose commits the session's
// next run brings into the pool. The agent's history is large, so that its
// copy is still going when the stop comes.
TEST_F(SessionRun, StopAfterTheAgentKeepsItsCommits) {
  const fs::path workspaces = home() / ".local/share/retort/sessions/.workspace";
  const fs::path config = home() / "claude";
  constexpr int kHistoryFiles = 50000;
  struct Case {
    std::string name;
    std::vector<BinaryOptions::Reply> stops;  // after "run_ended"
    bool imported;                            // else the workspace is kept
  } cases[] = {
      {"a stop signal", {{"\"type\":\"run_ended\"", "", SIGTERM}}, true},
      {"a stop on standard input", {{"\"type\":\"run_ended\"", "{\"op\":\"stop\"}\n", 0}}, true},
      // Two signals of one kind may reach the program as one.
      {"a stop, then a second signal", {{"\"type\":\"run_ended\"", "", SIGTERM}, {"", "", SIGINT}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path made = home() / "made";
    // Claude Code's transcripts for the working directory, where its history copy reads them.
    const std::string script = fmt::format(
        "echo a > a.txt; git add a.txt; {0} -m a; git rev-parse HEAD > '{1}'; touch loose\n"
        "d=\"{2}/projects/$(pwd -P | sed 's/[^A-Za-z0-9]/-/g')\"; mkdir -p \"$d\"; cd \"$d\"\n"
        "seq 1 {3} | sed 's/$/.jsonl/' | xargs touch\n",
        kCommit, made.native(), config.native(), kHistoryFiles);
    fs::path agent = dir_ / fmt::format("agent{}.sh", count_++);
    testing::write_file(agent, "#!/bin/sh\nset -e\n" + script, 0755);
    Json spec = {{"adapter", "plain"},
                 {"cmd", {agent.native()}},
                 {"env", {{"CLAUDE_CONFIG_DIR", config.native()}}},
                 {"wall-clock-seconds", 120},
                 {"branching-strategy", {{"kind", "pool-clone"}, {"base", "host/main"}, {"import", Json::array()}}}};
    BinaryRun r = program({"run", "--as-user", user_->name(), "--session", id_, "--spec", spec.dump()}, c.stops, 120);
    const std::string sha(trim_white_space(testing::read_file(made)));
    if (c.imported) {
      ASSERT_EQ(r.code, 0) << r.err;
      const std::string run_id = run_id_of(r);
      EXPECT_EQ(Json::parse(last_line(r.out))["pool_sha"], sha);
      EXPECT_EQ(git(pool(), {"rev-parse", "refs/heads/runs/" + run_id}), sha);
      auto warned = warnings(r);
      ASSERT_FALSE(warned.empty()) << r.out;
      EXPECT_EQ(warned.back()["reason"], "stopped_after_agent");
      EXPECT_NE(warned.back()["detail"].get<std::string>().find("kept in the pool as runs/" + run_id),
                std::string::npos);
      // The copy ended early.
      size_t copied = 0;
      for (auto it = fs::recursive_directory_iterator(session_dir() / "runs" / run_id / "agent-history");
           it != fs::recursive_directory_iterator(); ++it) {
        copied += it->is_regular_file();
      }
      EXPECT_LT(copied, size_t{kHistoryFiles});
      EXPECT_TRUE(fs::is_empty(workspaces));
      git(pool(), {"update-ref", "-d", "refs/heads/runs/" + run_id});
    } else {
      expect_failed_run(r,
                        "session run failed: stopped by a signal after the agent ended, before its results were "
                        "imported; ",
                        "extraction_error", Kept::Workspace);
      const std::string run_id = r.err.substr(0, r.err.find('\n'));
      BinaryRun next = run("true");
      ASSERT_EQ(next.code, 0) << next.err;
      EXPECT_NE(next.err.find(fmt::format("the commits of run {} left in", run_id)), std::string::npos) << next.err;
      EXPECT_EQ(git(pool(), {"rev-parse", "refs/heads/runs/" + run_id}), sha);
      EXPECT_TRUE(fs::is_empty(workspaces));
      git(pool(), {"update-ref", "-d", "refs/heads/runs/" + run_id});
    }
    fs::remove_all(config);
  }
}

// A stop during a long step after the agent, with the grace set as low as it
// goes: the walk of the work tree ends with the grace, or at once on a second
// stop, and the workspace is kept for the next run, which brings its commit
// in; the removal of a large workspace ends soon after the grace, and what it
// left holds nothing to bring back: the next run removes it.
TEST_F(SessionRun, StopDuringALongStepAfterTheAgent) {
  env_ = {{"RETORT_OWN_WORK_GRACE_MS", "1"}};
  const fs::path workspaces = home() / ".local/share/retort/sessions/.workspace";
  // Written by the agent as the acting user: the program's pid.
  fs::create_directories(dir_ / "marks");
  ::chmod((dir_ / "marks").c_str(), 0777);
  const fs::path program_pid = dir_ / "marks/pid";
  const std::string commit = "echo a > a.txt; git add a.txt; " + kCommit + " -m a\n";
  const std::string files = "mkdir big; cd big; seq 1 5000 | xargs touch; cd ..\n";
  // Directories, each with a file: one costs a removal far more than a file alone.
  const std::string dirs = "mkdir big; cd big; seq 1 20000 | xargs mkdir; seq 1 20000 | sed 's|$|/f|' | xargs touch\n"
                           "cd ..\n";
  enum class Step { Walk, Removal };
  struct Case {
    std::string name;
    std::string script;
    Step step;
    std::vector<int> signals;
  } cases[] = {
      {"the walk, one stop", commit + files, Step::Walk, {SIGTERM}},
      {"the walk, two stops", commit + files, Step::Walk, {SIGTERM, SIGINT}},
      {"the removal, one stop", dirs + "echo $PPID > " + program_pid.native(), Step::Removal, {SIGTERM}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<fs::path> before;
    std::error_code ec;
    for (fs::directory_iterator it(session_dir() / "runs", ec), end; !ec && it != end; it.increment(ec)) {
      before.insert(it->path());
    }
    fs::remove(program_pid);
    std::thread stopper;
    if (c.step == Step::Walk) {
      // After "run_ended": the history copy has nothing to copy, the walk comes next.
      replies_.clear();
      for (size_t i = 0; i < c.signals.size(); ++i) {
        replies_.push_back({i == 0 ? "\"type\":\"run_ended\"" : "", "", c.signals[i]});
      }
    } else {
      replies_ = {};
      // The removal follows the end of meta.json.
      stopper = std::thread([&] {
        for (int i = 0; i < 12000; ++i, ::usleep(10000)) {
          std::error_code ec;
          for (fs::directory_iterator it(session_dir() / "runs", ec), end; !ec && it != end; it.increment(ec)) {
            if (before.count(it->path()) || !fs::exists(program_pid)) continue;
            Json meta = Json::parse(testing::read_file(it->path() / "meta.json"), nullptr, false);
            if (!meta.is_object() || !meta.contains("ended_at")) continue;
            pid_t pid = std::atoi(testing::read_file(program_pid).c_str());
            if (pid > 0 && testing::read_file(fmt::format("/proc/{}/comm", pid)) == "retort-core\n") {
              for (int sig : c.signals) ::kill(pid, sig);
            }
            return;
          }
        }
      });
    }
    BinaryRun r = run(c.script);
    if (stopper.joinable()) stopper.join();
    replies_.clear();
    if (c.step == Step::Walk) {
      expect_failed_run(r,
                        "session run failed: stopped by a signal after the agent ended, before its results were "
                        "imported; ",
                        "extraction_error", Kept::Workspace);
    } else {
      ASSERT_EQ(r.code, 0) << r.err;
      // Cut short: the rest is left.
      EXPECT_FALSE(fs::is_empty(workspaces));
    }
    const std::string run_id = r.err.substr(0, r.err.find('\n'));
    // A run spends at most a minute on what earlier runs left, and leaves a
    // larger rest to the runs after it: on a busy machine, that may be more
    // than one.
    BinaryRun next;
    for (int i = 0; i < 5 && (i == 0 || !fs::is_empty(workspaces)); ++i) {
      next = run("true", Json::object(), 180);
      ASSERT_EQ(next.code, 0) << next.err;
    }
    EXPECT_TRUE(fs::is_empty(workspaces));
    const std::string brought = git(pool(), {"for-each-ref", "--format=%(refname)", "refs/heads/runs/" + run_id});
    EXPECT_EQ(brought.empty(), c.step == Step::Removal) << next.err;
    if (!brought.empty()) git(pool(), {"update-ref", "-d", brought});
  }
}

// A microVM that cannot start fails the sandboxed backend in the same way.
TEST_F(SessionRun, SandboxedBackendThatFails) {
  if (auto why = testing::guest_boot_unavailable(); !why.empty()) GTEST_SKIP() << why;
  // A monitor that is there but fails at once: the run has started by then.
  testing::write_file(dir_ / "failing-firecracker", "#!/bin/sh\nexit 1\n", 0755);
  sandboxed(
      "true", {{"output-branch", "feature"}},
      [&](const BinaryRun& r) {
        expect_failed_run(r, "session run failed: agent supervisor error: ", "supervisor_error");
        EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << fs::directory_iterator(dir_ / "tmp")->path() << "\n" << r.err;
      },
      dir_ / "failing-firecracker");
}

// The guest's git: the workspace disk keeps the user's ownership, which git
// running as the guest's root would otherwise refuse.
const std::string kGuestGit =
    "g() { git -c 'safe.directory=*' -c user.name=agent -c user.email=agent@example.invalid \"$@\"; }\n";

// The sandboxed road: the guest commits in its workspace disk, the commits come
// back into the pool, and closing the session pushes them to the host repository.
TEST_F(SessionRun, SandboxedCommitsReachTheHostRepositoryAtClose) {
  if (auto why = testing::guest_boot_unavailable(); !why.empty()) GTEST_SKIP() << why;
  sandboxed(kGuestGit + "test \"$(g rev-parse --abbrev-ref HEAD)\" = feature\n"
                        "echo a > a.txt; g add a.txt; g commit -q -m a\n"
                        "echo b > b.txt; g add b.txt; g commit -q -m b",
            {{"output-branch", "feature"}}, [&](const BinaryRun& r) {
              ASSERT_EQ(r.code, 0) << r.err;
              const auto [run_id, sha] = two_commits_on_feature(r);
              EXPECT_EQ(last_line(r.out), fmt::format("{{\"output_branch_pushed\":\"feature\",\"pool_sha\":\"{}\","
                                                      "\"run_id\":\"{}\",\"uncommitted_paths\":[]}}\n",
                                                      sha, run_id));
              EXPECT_TRUE(warnings(r).empty()) << r.out;
              Json meta = Json::parse(testing::read_file(session_dir() / "runs" / run_id / "meta.json"));
              EXPECT_EQ(meta["exit_reason"], "agent_exit");
              EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "the microVM's directory stayed";

              BinaryRun close = program({"session", "--as-user", user_->name(), "close", id_, "--pair",
                                         "feature:feature"});
              ASSERT_EQ(close.code, 0) << close.err;
              EXPECT_EQ(git(host_, {"rev-parse", "refs/heads/feature"}), sha);
            });
}

// A guest that leaves no repository at its workspace's root brings no commits
// back: the run succeeds and says so, and no branch is made.
TEST_F(SessionRun, SandboxedRunsWithNothingToImport) {
  if (auto why = testing::guest_boot_unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::string name;
    std::string script;
    Json members;
  } cases[] = {
      {"git removed", kGuestGit + "echo a > a.txt; g add a.txt; g commit -q -m a; rm -rf .git", Json::object()},
      {"none", "test -z \"$(ls -A | grep -v lost+found)\"; echo a > a.txt",
       {{"branching-strategy", {{"kind", "none"}}}}},
  };
  for (auto& c : cases) {
    c.members["output-branch"] = "feature";
    sandboxed(c.script, c.members, [&](const BinaryRun& r) {
      ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
      EXPECT_EQ(last_line(r.out), fmt::format("{{\"output_branch_pushed\":null,\"pool_sha\":null,\"run_id\":\"{}\","
                                              "\"uncommitted_paths\":[]}}\n",
                                              run_id_of(r)))
          << c.name;
      EXPECT_EQ(git(pool(), {"for-each-ref", "--format=%(refname)", "refs/heads/runs/", "refs/heads/feature"}), "")
          << c.name;
    });
  }
}

// A guest image whose agent runs as the user "agent" that owns the workspace,
// as in an image from scripts/guest-image.sh, with the host's git and no git
// identity of its own.
fs::path agent_user_image(const fs::path& dir) {
  testing::make_guest_tree(dir / "tree");
  testing::add_host_program(dir / "tree", "/usr/bin/git");
  std::ofstream(dir / "tree/etc/passwd", std::ios::app) << "agent:x:1000:1000:agent:/workspace:/bin/sh\n";
  fs::path image = dir / "rootfs.ext4";
  auto made = run_output_blocking(Command("mkfs.ext4", {"-q", "-F", "-d", (dir / "tree").native(), image.native(), "64M"}));
  if (!made || !made->status.success()) throw std::runtime_error("mkfs.ext4 of the agent image failed");
  return image;
}

// The same spec on the host and in a microVM tells the same story: a run
// without commits says so and writes no branch; files left uncommitted, with
// a commit or without, are listed and warned of; the README's walk-through, as
// written, commits with the user's git identity on both roads and its guest
// asks the DNS filter nothing, even when git looks up the guest's own name.
TEST_F(SessionRun, BothRoadsTellTheSameStory) {
  if (auto why = testing::guest_boot_unavailable(); !why.empty()) GTEST_SKIP() << why;
  rootfs_ = agent_user_image(dir_ / "agent-image");
  testing::write_file(dir_ / "vmlinux", "kernel");
  testing::write_file(home() / ".gitconfig", "[user]\n\tname = Rita Tester\n\temail = rita@example.org\n", 0644);
  ASSERT_EQ(::chown((home() / ".gitconfig").c_str(), user_->uid(), user_->gid()), 0);
  const std::string walk_through = "echo hello > hello.txt && git add hello.txt && git commit -qm \"say hello\"";
  using Strings = std::vector<std::string>;
  struct Case {
    std::string name;
    std::string script;
    std::string branch;
    bool commits;
    Strings uncommitted;
    Strings reasons;
  } cases[] = {
      {"no commits", "echo x > x.txt; mkdir d; echo y > d/y.txt", "nocommit", false, {"d/", "x.txt"},
       {"uncommitted_changes", "no_commits"}},
      {"a commit and an uncommitted file", walk_through + " && echo left > left.txt && echo more >> hello.txt",
       "partly", true, {"hello.txt", "left.txt"}, {"uncommitted_changes"}},
      {"README walk-through", walk_through, "hello", true, {}, {}},
      // git looks the machine's own name up to guess an e-mail address.
      {"own host name", "env -u GIT_AUTHOR_EMAIL -u GIT_COMMITTER_EMAIL git var GIT_COMMITTER_IDENT || true\n" +
                            walk_through, "named", true, {}, {}},
  };
  for (const auto& c : cases) {
    for (bool sandbox : {false, true}) {
      SCOPED_TRACE(c.name + (sandbox ? " in a microVM" : " on the host"));
      auto check = [&](const BinaryRun& r) {
        ASSERT_EQ(r.code, 0) << r.err << r.out;
        const std::string run_id = run_id_of(r);
        Json result = Json::parse(last_line(r.out));
        Strings reasons;
        for (const auto& w : warnings(r)) {
          reasons.push_back(w["reason"]);
          if (w["reason"] != "uncommitted_changes") continue;
          EXPECT_EQ(w["count"], c.uncommitted.size()) << r.out;
          EXPECT_EQ(w["paths"], Json(c.uncommitted)) << r.out;
        }
        EXPECT_EQ(reasons, c.reasons) << r.out;
        EXPECT_EQ(result["uncommitted_paths"], Json(c.uncommitted)) << r.out;
        // Not a DNS question for the guest's own name, nor a packet of its own
        // link's chatter.
        EXPECT_EQ(r.out.find("\"egress_denied\""), std::string::npos) << r.out;
        if (!c.commits) {
          EXPECT_EQ(result["pool_sha"], nullptr);
          EXPECT_EQ(result["output_branch_pushed"], nullptr);
          EXPECT_EQ(git(pool(), {"for-each-ref", "--format=%(refname)", "refs/heads/runs/" + run_id,
                                 "refs/heads/" + c.branch}),
                    "");
          return;
        }
        const std::string sha = git(pool(), {"rev-parse", "refs/heads/runs/" + run_id});
        EXPECT_EQ(result["pool_sha"], sha);
        EXPECT_EQ(result["output_branch_pushed"], c.branch);
        EXPECT_EQ(git(pool(), {"rev-parse", "refs/heads/" + c.branch}), sha);
        EXPECT_EQ(git(pool(), {"log", "-1", "--format=%an <%ae>|%cn <%ce>", sha}),
                  "Rita Tester <rita@example.org>|Rita Tester <rita@example.org>");
        git(pool(), {"branch", "-q", "-D", c.branch});
      };
      Json members = {{"output-branch", c.branch}};
      if (sandbox) {
        sandboxed(c.script, members, check);
      } else {
        check(run_spec({"sh", "-c", c.script}, members, {}));
      }
    }
  }
}

// A user without a git identity: the guest's commits carry the neutral one.
TEST_F(SessionRun, SandboxedCommitsOfAUserWithoutIdentityAreNeutral) {
  if (auto why = testing::guest_boot_unavailable(); !why.empty()) GTEST_SKIP() << why;
  rootfs_ = agent_user_image(dir_ / "agent-image");
  testing::write_file(dir_ / "vmlinux", "kernel");
  sandboxed("echo hello > hello.txt && git add hello.txt && git commit -qm \"say hello\"",
            {{"output-branch", "hello"}}, [&](const BinaryRun& r) {
              ASSERT_EQ(r.code, 0) << r.err << r.out;
              EXPECT_EQ(git(pool(), {"log", "-1", "--format=%an <%ae>|%cn <%ce>", "refs/heads/hello"}),
                        "retort agent <agent@retort.invalid>|retort agent <agent@retort.invalid>");
            });
}

// A guest's disk can keep the harvest busy after the guest has ended (here a
// debugfs that never ends, with a child in a session of its own): a stop
// signal or a kill line during the harvest ends the run at once, with its
// records written and a clear failure, and nothing of the harvest left.
TEST_F(SessionRun, StopDuringTheHarvestEndsTheRun) {
  if (auto why = testing::guest_boot_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string real_debugfs = find_in_path("debugfs", std::getenv("PATH")).value_or("debugfs");
  const std::string marker = fmt::format("sleep 36{}", ::getpid());
  fs::path bin = dir_ / "slow-harvest";
  fs::create_directories(bin);
  ::chmod(bin.c_str(), 0755);
  testing::write_file(bin / "debugfs",
                      fmt::format("#!/bin/sh\ncase \"$*\" in *rdump*) setsid {0} &\n{0};; esac\nexec {1} \"$@\"\n",
                                  marker, real_debugfs),
                      0755);
  struct Case {
    std::string name;
    BinaryOptions::Reply reply;
    std::string why;
  } cases[] = {
      {"SIGTERM", {"\"type\":\"run_ended\"", "", SIGTERM}, "stop requested"},
      {"kill line", {"\"type\":\"run_ended\"", "{\"op\":\"kill\"}\n", 0}, "kill requested"},
  };
  path_prefix_ = bin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replies_ = {c.reply};
    std::string run_id;
    sandboxed(kGuestGit + "echo a > a.txt; g add a.txt; g commit -q -m a", {{"output-branch", "feature"}},
              [&](const BinaryRun& r) {
                expect_failed_run(r,
                                  "session run failed: agent supervisor error: sandbox fetch into pool failed: harvest "
                                  "stopped: " + c.why,
                                  "supervisor_error", Kept::Disk);
                EXPECT_NE(r.out.find("\"type\":\"run_ended\""), std::string::npos) << r.out;
              });
    auto left = run_output_blocking(Command("pgrep", {"-f", marker}));
    EXPECT_TRUE(left.ok() && left->out.empty()) << "the harvest's debugfs outlived the run";
    // The work the stop cut off is the next run's to bring back.
    replies_.clear();
    path_prefix_.reset();
    for (const auto& entry : fs::directory_iterator(dir_ / "tmp")) {
      const std::string name = entry.path().filename().native();
      if (name.starts_with("retort-fc-")) run_id = name.substr(10);
    }
    ASSERT_FALSE(run_id.empty());
    expect_disk_brought_back(run_id);
    path_prefix_ = bin;
  }
  replies_.clear();
  path_prefix_.reset();
}

// The guest's commits are never thrown away with the microVM's directory: a
// harvest whose fetch into the pool fails (a git standing for a full disk),
// and a program killed once its agent has ended, before the harvest has read
// the disk, leave the workspace disk in its VM directory, and the session's
// next run brings the commits in.
TEST_F(SessionRun, SandboxedWorkLeftBehindIsBroughtBackByTheNextRun) {
  if (auto why = testing::guest_boot_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path failing_git = dir_ / "failing-git";
  fs::create_directories(failing_git);
  ::chmod(failing_git.c_str(), 0755);
  testing::write_file(failing_git / "git",
                      fmt::format("#!/bin/sh\nfor a; do if [ \"$a\" = fetch ] && [ \"$(pwd)\" = '{1}' ]; then "
                                  "echo 'fatal: unable to write loose object file' >&2; exit 128; fi; done\n"
                                  "exec {0} \"$@\"\n",
                                  find_in_path("git", std::getenv("PATH")).value_or("/usr/bin/git"), pool().native()),
                      0755);
  // A debugfs that holds the harvest until the program is killed (and then
  // ends by itself: the killed program cannot end it, and in its jail it
  // cannot say who it is).
  const fs::path held = dir_ / "held-harvest";
  fs::create_directories(held);
  ::chmod(held.c_str(), 0755);
  testing::write_file(held / "debugfs",
                      fmt::format("#!/bin/sh\ncase \"$*\" in *rdump*) sleep 120; exit 1;; esac\nexec {} \"$@\"\n",
                                  find_in_path("debugfs", std::getenv("PATH")).value_or("debugfs")),
                      0755);
  struct Case {
    std::string name;
    fs::path bin;
    bool killed;  // else the fetch fails
    bool commits = true;
  } cases[] = {
      {"the fetch into the pool fails", failing_git, false},
      {"the program is killed before the harvest", held, true},
      {"the program is killed before the harvest, no commits made", held, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    path_prefix_ = c.bin;
    if (c.killed) replies_ = {{"\"type\":\"run_ended\"", "", SIGKILL}};
    std::string run_id;
    sandboxed(c.commits ? kGuestGit + "echo a > a.txt; g add a.txt; g commit -q -m a" : "echo a > a.txt",
              {{"output-branch", "feature"}},
              [&](const BinaryRun& r) {
                Json started = Json::parse(r.out.substr(0, r.out.find('\n')), nullptr, false);
                ASSERT_TRUE(started.is_object()) << r.out;
                run_id = started.value("run_id", "");
                if (c.killed) {
                  EXPECT_EQ(r.signal, SIGKILL) << r.err;
                } else {
                  expect_failed_run(r,
                                    "session run failed: agent supervisor error: sandbox fetch into pool failed: "
                                    "hardened git fetch failed: ",
                                    "supervisor_error", Kept::Disk);
                }
                // The run's id, for the test outside the network namespace.
                testing::write_file(dir_ / "run-id", run_id, 0644);
              });
    replies_.clear();
    path_prefix_.reset();
    run_id = testing::read_file(dir_ / "run-id");
    if (c.commits) {
      expect_disk_brought_back(run_id);
    } else {
      // Nothing to bring back: no branch, and the disk goes.
      const fs::path image = vm_dir_of(run_id) / "workspace.ext4";
      ASSERT_TRUE(fs::exists(image));
      BinaryRun next = run("true");
      ASSERT_EQ(next.code, 0) << next.err;
      EXPECT_NE(next.err.find(fmt::format("[session] the workspace disk {} left by run {} holds no commits; it is "
                                          "removed",
                                          image.native(), run_id)),
                std::string::npos)
          << next.err;
      EXPECT_EQ(git(pool(), {"for-each-ref", "refs/heads/runs/"}), "");
      EXPECT_FALSE(fs::exists(vm_dir_of(run_id)));
    }
    EXPECT_EQ(git(pool(), {"for-each-ref", "refs/heads/feature"}), "");
  }
}

// A VM killed as soon as its output ends takes the guest's unwritten writes
// with it and leaves its disk's journal unreplayed: with no stop grace at all
// the guest still gets its time to power off, so the stand-in, which leaves
// the disk as a killed VM does when it is killed, ends in order and the
// commit comes back.
TEST_F(SessionRun, TheGuestPowersOffBeforeItsDiskIsRead) {
  if (auto why = testing::guest_boot_unavailable(); !why.empty()) GTEST_SKIP() << why;
  env_ = {{"RETORT_STANDIN_UNCLEAN_KILL", "1"}};
  sandboxed(kGuestGit + "echo a > a.txt; g add a.txt; g commit -q -m a",
            {{"output-branch", "feature"}, {"stop-grace-seconds", 0}}, [&](const BinaryRun& r) {
              ASSERT_EQ(r.code, 0) << r.err;
              const std::string run_id = run_id_of(r);
              EXPECT_EQ(git(pool(), {"rev-parse", "refs/heads/runs/" + run_id}),
                        git(pool(), {"rev-parse", "refs/heads/feature"}));
            });
  env_.clear();
}

// A VM killed once its agent's output has ended (before its guest synced)
// leaves its disk not unmounted, the guest's last writes in its journal alone:
// its kernel writes them in place some 30 s later. The harvest replays the
// journal, and the commit the agent made (and had written out, its objects
// and the directory that names its ref: what a guest's kernel never wrote is
// lost with a killed VM) comes back.
TEST_F(SessionRun, AKilledGuestsJournalIsReplayedBeforeItsDiskIsRead) {
  if (auto why = testing::guest_boot_unavailable(); !why.empty()) GTEST_SKIP() << why;
  env_ = {{"RETORT_STANDIN_DISK_AT_OUTPUT_END", "1"}};
  sandboxed(kGuestGit + "g config core.fsync all; g config core.fsyncMethod fsync\n"
                        "echo a > a.txt; g add a.txt; g commit -q -m a; sync .git/refs/heads",
            {{"output-branch", "feature"}}, [&](const BinaryRun& r) {
              EXPECT_EQ(r.err.find("not unmounted"), std::string::npos) << r.err;
              const std::string run_id = run_id_of(r);
              ASSERT_NE(r.out.find(R"("pool_sha":")"), std::string::npos) << r.out << r.err;
              EXPECT_EQ(git(pool(), {"log", "-1", "--format=%s", "refs/heads/runs/" + run_id}), "a");
              EXPECT_EQ(git(pool(), {"rev-parse", "refs/heads/runs/" + run_id}),
                        git(pool(), {"rev-parse", "refs/heads/feature"}));
            });
  env_.clear();
}

// A disk whose backing file the host cannot grow (TMPDIR on a small file
// system, which the guest fills) fails the guest's writes while its agent
// goes on and ends well: the run says the disk is not whole instead of
// bringing back what is left of it as the run's result.
TEST_F(SessionRun, ADiskWhoseWritesFailedIsNotReadAsWhole) {
  if (auto why = testing::guest_boot_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path small_tmp = dir_ / "small-tmp";
  fs::create_directories(small_tmp);
  env_ = {{"TMPDIR", small_tmp.native()}};
  const auto small_tmpfs = [&] {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", small_tmp.c_str(), "tmpfs", 0, "size=12m"), 0);
  };
  sandboxed(kGuestGit + "echo a > a.txt; g add a.txt; g commit -q -m a\n"
                        "dd if=/dev/urandom of=big bs=1M count=40 2>/dev/null || true; sync || true",
            {{"output-branch", "feature"}},
            [&](const BinaryRun& r) {
              EXPECT_EQ(r.code, 1) << r.err;
              EXPECT_NE(r.err.find("session run failed: agent supervisor error: sandbox fetch into pool failed: "
                                   "debugfs error in rdump /.git from "),
                        std::string::npos)
                  << r.err;
              EXPECT_NE(r.err.find(": workspace disk"), std::string::npos) << r.err;
              EXPECT_EQ(git(pool(), {"for-each-ref", "--format=%(refname)", "refs/heads/runs/"}), "");
            },
            std::nullopt, small_tmpfs);
  env_.clear();
}

// The Debian image that scripts/guest-image.sh builds (the smallest: no agent
// CLI) boots; its init runs the agent as the image's "agent" user, owning the
// workspace, and the commits of the image's own git reach the pool.
TEST_F(SessionRun, ImageFromTheScriptRunsItsAgentUnprivileged) {
  if (auto why = debian_image_unbuildable(); !why.empty()) GTEST_SKIP() << why;
  Command build(RETORT_SOURCE_DIR "/scripts/guest-image.sh",
                {"--out", (dir_ / "debian").native(), "--init", testing::retort_init_path().native()});
  build.out = build.err = Stdio::Pipe;
  auto built = run_output_blocking(build);
  ASSERT_TRUE(built && built->status.success()) << (built ? built->err : built.error().chain_text());
  EXPECT_NE(built->out.find("retort-core run --rootfs " + (dir_ / "debian/rootfs.ext4").native()), std::string::npos)
      << built->out;
  EXPECT_TRUE(fs::exists(dir_ / "debian/oci/index.json"));

  rootfs_ = dir_ / "debian/rootfs.ext4";
  testing::write_file(dir_ / "vmlinux", "kernel");
  sandboxed("test \"$(id -u):$(stat -c %u .git/config)\" = 1000:1000 && test \"$HOME\" = /workspace\n"
            "echo a > a.txt; git add a.txt; " + kCommit + " -m a\n"
            "echo b > b.txt; git add b.txt; " + kCommit + " -m b",
            {{"output-branch", "feature"}}, [&](const BinaryRun& r) {
              ASSERT_EQ(r.code, 0) << r.err << r.out;
              ASSERT_NE(r.out.find(R"("exit_code":0,"reason":"agent_exit")"), std::string::npos) << r.out;
              two_commits_on_feature(r);
            });

  // The same inputs reuse the image.
  auto again = run_output_blocking(build);
  ASSERT_TRUE(again && again->status.success());
  EXPECT_NE(again->err.find("is up to date"), std::string::npos) << again->err;
}

// The smallest agent image (pi's: a plain npm package, where Claude Code's and
// Codex's bring native binaries) that scripts/guest-image.sh builds from Debian's
// and npm's registries: the build resolves "latest", takes the suite whose node
// pi accepts, runs the CLI's --version in the image as its last step and prints
// the answer; the image names no build machine; booted, it runs the CLI as the
// image's "agent" user.
TEST_F(SessionRun, AgentImageFromTheScriptRunsItsCli) {
  if (auto why = debian_image_unbuildable(); !why.empty()) GTEST_SKIP() << why;
  Command view("/bin/sh", {"-c", "timeout 60 npm view @mariozechner/pi-coding-agent@latest version"});
  view.out = view.err = Stdio::Pipe;
  auto latest = run_output_blocking(view);
  if (!latest || !latest->status.success() || latest->out.empty())
    GTEST_SKIP() << "npm cannot read the npm registry here";
  const std::string version = latest->out.substr(0, latest->out.find('\n'));

  Command build(RETORT_SOURCE_DIR "/scripts/guest-image.sh", {"--out", (dir_ / "pi").native(), "--agent", "pi",
                                                              "--init", testing::retort_init_path().native()});
  build.out = build.err = Stdio::Pipe;
  auto built = run_output_blocking(build);
  ASSERT_TRUE(built && built->status.success()) << (built ? built->err : built.error().chain_text());
  EXPECT_NE(built->err.find("@mariozechner/pi-coding-agent@latest is " + version), std::string::npos) << built->err;
  const std::string line = built->out.substr(0, built->out.find('\n'));
  EXPECT_TRUE(line.starts_with("@mariozechner/pi-coding-agent@" + version + " on Debian ")) << built->out;
  EXPECT_TRUE(line.ends_with("; pi --version: " + version)) << built->out;
  auto hostname = run_output_blocking(
      Command("debugfs", {"-R", "cat /etc/hostname", (dir_ / "pi/rootfs.ext4").native()}));
  ASSERT_TRUE(hostname && hostname->status.success());
  EXPECT_EQ(hostname->out, "localhost\n");

  rootfs_ = dir_ / "pi/rootfs.ext4";
  testing::write_file(dir_ / "vmlinux", "kernel");
  // pi prints its version on standard error.
  sandboxed("test \"$(id -un)\" = agent && echo \"pi says $(pi --version 2>&1)\"", Json::object(),
            [&](const BinaryRun& r) {
              ASSERT_EQ(r.code, 0) << r.err << r.out;
              EXPECT_NE(r.out.find(R"("exit_code":0,"reason":"agent_exit")"), std::string::npos) << r.out;
              EXPECT_NE(r.out.find("pi says " + version), std::string::npos) << r.out;
            });
}

// scripts/guest-image.sh with stand-ins for what it downloads and runs, so that
// nothing leaves the machine: mmdebstrap lays out a tree holding the build
// machine's name, as the real one copies it, and runs the script's hooks on it;
// chroot records what npm is given and answers the CLI's --version as the test
// says; npm answers `view` of the agent from registry.json and of npm itself
// from npm-registry.json as the registry would, and packs an empty npm; apt-get
// and apt-cache say which nodejs each suite has. npm's own semver module is lent
// to the stand-in npm.
class GuestImageScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    auto npm = run_output_blocking(
        Command("/bin/sh", {"-c", "dirname \"$(dirname \"$(readlink -f \"$(command -v npm)\")\")\""}).set_env("LC_ALL",
                                                                                                          "C"));
    if (!npm || !npm->status.success() || !fs::exists(npm->out.substr(0, npm->out.size() - 1) + "/node_modules/semver"))
      GTEST_SKIP() << "needs npm and node on the host";
    const fs::path npm_dir = dir_ / "lib/npm";
    fs::create_directories(npm_dir / "node_modules");
    fs::create_symlink(npm->out.substr(0, npm->out.size() - 1) + "/node_modules/semver",
                       npm_dir / "node_modules/semver");
    testing::write_file(npm_dir / "bin/npm-cli.js",
                        "#!/bin/bash\n"
                        "case $1 in\n"
                        "  view)\n"
                        "    case \" $* \" in\n"
                        "      *\" npm@\"*) cat " + path("npm-registry.json") + " ;;\n"
                        "      *) cat " + path("registry.json") + " ;;\n"
                        "    esac ;;\n"
                        "  pack)\n"
                        "    echo \"$*\" >" + path("npm-pack") + "\n"
                        "    v=${*: -1} && v=${v#npm@} && mkdir -p " + path("npm-package/package/bin") + " &&\n"
                        "      tar -czf \"npm-$v.tgz\" -C " + path("npm-package") + " package && echo \"npm-$v.tgz\" ;;\n"
                        "  *) exit 64 ;;\n"
                        "esac\n",
                        0755);
    testing::write_file(dir_ / "npm-registry.json",
                        R"([{"version":"10.9.2","engines":{"node":"^18.17.0 || >=20.5.0"}},)"
                        R"({"version":"10.10.0","engines":{"node":">=20.5.0"}},)"
                        R"({"version":"10.8.0","engines":{"node":"^18.17.0 || >=20.5.0"}}])");
    fs::create_directories(bin());
    fs::create_symlink(npm_dir / "bin/npm-cli.js", bin() / "npm");
    testing::write_file(bin() / "mmdebstrap",
                        "#!/bin/bash\n"
                        "hooks=() words=()\n"
                        "for a in \"$@\"; do\n"
                        "  case $a in --customize-hook=*) hooks+=(\"${a#--customize-hook=}\") ;; --*) ;; *) words+=(\"$a\") ;; esac\n"
                        "done\n"
                        "echo \"${words[0]}\" >" + path("suite") + "\n"
                        "tree=${words[1]}\n"
                        "mkdir -p \"$tree\"/etc \"$tree\"/tmp \"$tree\"/sbin \"$tree\"/root/.npm \"$tree\"/proc \"$tree\"/dev "
                        "\"$tree\"/run\n"
                        "echo the-build-machine >\"$tree\"/etc/hostname\n"
                        "for h in \"${hooks[@]}\"; do sh -c \"$h\" exec \"$tree\" || exit 1; done\n",
                        0755);
    testing::write_file(bin() / "chroot",
                        "#!/bin/bash\n"
                        "if [ \"${1#--userspec=}\" != \"$1\" ]; then\n"
                        "  echo \"$*\" >" + path("version-args") + "\n"
                        "  cat " + path("version-answer") + "\n"
                        "  exit $(cat " + path("version-status") + ")\n"
                        "fi\n"
                        "tree=$1; shift\n"
                        "echo \"$*\" >" + path("npm-args") + "\n"
                        "prev=\n"
                        "for a in \"$@\"; do\n"
                        "  [ \"$prev\" = --cafile ] && cat \"$tree$a\" >" + path("npm-ca") + "\n"
                        "  prev=$a\n"
                        "done\n"
                        "exit 0\n",
                        0755);
    testing::write_file(bin() / "apt-get", "#!/bin/sh\nexit 0\n", 0755);
    testing::write_file(bin() / "apt-cache",
                        "#!/bin/bash\n"
                        "for a in \"$@\"; do\n"
                        "  case $a in Dir::Etc::SourceList=*) suite=$(cut -d' ' -f3 \"${a#*=}\") ;; esac\n"
                        "done\n"
                        "[ -f " + path("node-") + "\"$suite\" ] && echo \"Version: $(cat " + path("node-") + "\"$suite\")\"\n"
                        "exit 0\n",
                        0755);
    testing::write_file(dir_ / "node-bookworm", "18.20.4+dfsg-1~deb12u2");
    testing::write_file(dir_ / "node-trixie", "20.19.2+dfsg-1+deb13u3");
    answer_version("0.9.0\n", 0);
  }

  std::string path(const std::string& name) const { return (dir_ / name).native(); }
  fs::path bin() const { return dir_ / "bin"; }
  void answer_version(const std::string& answer, int status) {
    testing::write_file(dir_ / "version-answer", answer);
    testing::write_file(dir_ / "version-status", std::to_string(status));
  }
  std::string read(const std::string& name) const {
    return fs::exists(dir_ / name) ? testing::read_file(dir_ / name) : "";
  }

  struct Result {
    int code = -1;
    std::string out, err;
  };
  Result build(const Args& args, std::vector<std::pair<std::string, std::string>> env = {}) {
    Command cmd("/bin/bash", {RETORT_SOURCE_DIR "/scripts/guest-image.sh", "--out", path("out"), "--init",
                              testing::retort_init_path().native()});
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.set_env("PATH",
                bin().native() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin"));
    for (auto& [name, value] : env) cmd.set_env(name, value);
    cmd.out = cmd.err = Stdio::Pipe;
    auto r = run_output_blocking(cmd);
    if (!r) return {};
    return {r->status.code.value_or(-1), r->out, r->err};
  }
  std::string last_line(const std::string& text) const {
    std::string trimmed = text.substr(0, text.empty() ? 0 : text.size() - 1);
    return trimmed.substr(trimmed.rfind('\n') == std::string::npos ? 0 : trimmed.rfind('\n') + 1);
  }
  // A file of the built image, from its ext4 image and from its OCI layer.
  std::pair<std::string, std::string> image_file(const std::string& name) const {
    auto ext4 = run_output_blocking(Command("debugfs", {"-R", "cat /" + name, path("out/rootfs.ext4")}));
    auto layer = run_output_blocking(Command(
        "/bin/sh", {"-c", "m=$(sed 's/.*sha256:\\([0-9a-f]*\\).*/\\1/' \"$1/manifest-digest\") && "
                          "l=$(sed 's/.*\"layers\".*sha256:\\([0-9a-f]*\\).*/\\1/' \"$1/oci/blobs/sha256/$m\") && "
                          "tar -xzOf \"$1/oci/blobs/sha256/$l\" \"./$2\"",
                    "sh", path("out"), name}));
    return {ext4 && ext4->status.success() ? ext4->out : "?", layer && layer->status.success() ? layer->out : "?"};
  }

  TempDir dir_;
};

// The script's refusals: one clear line, and nothing made under the output name.
TEST(GuestImageScriptRefusals, RefusesWhatItCannotBuild) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  // Only what the script needs before it looks for its tools.
  fs::create_directories(dir / "bin");
  for (const char* tool : {"dirname", "id"}) fs::create_symlink(fs::path("/usr/bin") / tool, dir / "bin" / tool);
  struct Case {
    Args args;
    bool bare_path;
    std::string error;
  } cases[] = {
      {{"--agent", "vim"}, false, "guest-image.sh: unknown agent \"vim\" (claude-code, codex or pi)\n"},
      {{"--agent", "pi", "--agent-version", "--registry=http://x"}, false,
       "guest-image.sh: invalid --agent-version \"--registry=http://x\"\n"},
      {{"--agent", "pi", "--agent-version", "1.0;id"}, false, "guest-image.sh: invalid --agent-version \"1.0;id\"\n"},
      {{"--suite", "bookworm main\ndeb http://x y"}, false,
       "guest-image.sh: invalid --suite \"bookworm main\ndeb http://x y\"\n"},
      {{}, true, "guest-image.sh: needs mmdebstrap (apt-get install mmdebstrap e2fsprogs)\n"},
  };
  for (const auto& c : cases) {
    Command cmd("/bin/bash", {RETORT_SOURCE_DIR "/scripts/guest-image.sh", "--out", (dir / "out").native()});
    cmd.args.insert(cmd.args.end(), c.args.begin(), c.args.end());
    if (c.bare_path) cmd.set_env("PATH", (dir / "bin").native());
    cmd.out = cmd.err = Stdio::Pipe;
    auto r = run_output_blocking(cmd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.code, 1) << c.error;
    EXPECT_EQ(r->err, c.error);
    EXPECT_FALSE(fs::exists(dir / "out")) << c.error;
  }
}

// The agent's CLI is downloaded by npm inside the new tree, where only the
// tree's own CA certificates are: behind a proxy or mirror whose CA the host
// trusts, the download failed. The host's bundle is lent to npm for it and is
// not in the image.
TEST_F(GuestImageScript, LendsTheHostsCaCertificatesToTheAgentDownload) {
  testing::write_file(dir_ / "registry.json", R"({"version":"2.1.3","engines":{"node":">=18.0.0"}})");
  const std::string ca = "-----BEGIN CERTIFICATE-----\nthe host's own CA\n-----END CERTIFICATE-----\n";
  testing::write_file(dir_ / "host ca.pem", ca);
  Result r = build({"--agent", "claude-code"}, {{"SSL_CERT_FILE", path("host ca.pem")}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read("npm-ca"), ca);
  EXPECT_NE(read("npm-args").find("install --global"), std::string::npos);
  auto listing = run_output_blocking(Command("debugfs", {"-R", "ls /tmp", path("out/rootfs.ext4")}));
  ASSERT_TRUE(listing && listing->status.success());
  EXPECT_EQ(listing->out.find("host-ca"), std::string::npos) << listing->out;
}

// The version asked for ("latest", a tag, a range) is the registry's one
// version before anything is built; the suite is the first whose nodejs the
// package's "engines" accepts, and a --suite whose nodejs does not is refused
// before the build. What the registry answers is not trusted: it goes into the
// build's shell hooks.
TEST_F(GuestImageScript, ResolvesTheVersionAndASuiteWhoseNodeItAccepts) {
  struct Case {
    std::string name;
    std::string registry;
    Args args;
    std::string error;    // the last line of standard error; empty: it builds
    std::string suite;    // the suite it builds on
    std::string version;  // the version npm installs
  } cases[] = {
      {"node 18 will do", R"({"version":"0.171.0","engines":{"node":">=16"}})", {"--agent", "codex"}, "", "bookworm",
       "0.171.0"},
      {"no engines", R"({"version":"1.2.3"})", {"--agent", "codex"}, "", "bookworm", "1.2.3"},
      {"node 20 needed", R"({"version":"0.73.1","engines":{"node":">=20.6.0"}})", {"--agent", "pi"}, "", "trixie",
       "0.73.1"},
      {"node 20 needed, bookworm asked", R"({"version":"0.73.1","engines":{"node":">=20.6.0"}})",
       {"--agent", "pi", "--suite", "bookworm"},
       "guest-image.sh: @mariozechner/pi-coding-agent 0.73.1 needs node >=20.6.0; Debian bookworm has 18.20.4: use "
       "--suite trixie",
       "", ""},
      {"node 20 needed, trixie asked", R"({"version":"0.73.1","engines":{"node":">=20.6.0"}})",
       {"--agent", "pi", "--suite", "trixie"}, "", "trixie", "0.73.1"},
      {"no suite has it", R"({"version":"9.0.0","engines":{"node":">=24"}})", {"--agent", "pi"},
       "guest-image.sh: @mariozechner/pi-coding-agent 9.0.0 needs node >=24, which no Debian suite tried has "
       "(bookworm: 18.20.4 trixie: 20.19.2)",
       "", ""},
      // npm view answers a range with each version it matches, in no order to rely on.
      {"a range", R"([{"version":"0.10.0","engines":{"node":">=20"}},{"version":"0.9.0"},{"version":"0.2.0"}])",
       {"--agent", "pi", "--agent-version", "^0.2"}, "", "trixie", "0.10.0"},
      {"nothing matches", "", {"--agent", "pi", "--agent-version", "7"},
       "guest-image.sh: no version of @mariozechner/pi-coding-agent matches \"7\"", "", ""},
      {"a hostile version", R"({"version":"1.0.0\";touch /pwned;\""})", {"--agent", "pi"},
       "guest-image.sh: no version of @mariozechner/pi-coding-agent matches \"latest\"", "", ""},
      {"a version semver takes loosely", R"({"version":"v1.0.0"})", {"--agent", "pi"},
       "guest-image.sh: the npm registry gave @mariozechner/pi-coding-agent an invalid version \"v1.0.0\"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"suite", "npm-args", "npm-pack"}) fs::remove(dir_ / name);
    fs::remove_all(dir_ / "out");
    testing::write_file(dir_ / "registry.json", c.registry);
    Result r = build(c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(last_line(r.err), c.error) << r.err;
      EXPECT_EQ(read("suite"), "") << "mmdebstrap ran";
      EXPECT_FALSE(fs::exists(dir_ / "out"));
      continue;
    }
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read("suite"), c.suite + "\n");
    // The newest npm that runs on the suite's node.
    EXPECT_TRUE(read("npm-pack").ends_with(c.suite == "bookworm" ? "npm@10.9.2\n" : "npm@10.10.0\n"))
        << read("npm-pack");
    const std::string inputs = testing::read_file(dir_ / "out/inputs");
    EXPECT_TRUE(std::regex_search(read("npm-args"), std::regex("/(pi-coding-agent|codex)@" + c.version + "\n$")))
        << read("npm-args");
    EXPECT_NE(inputs.find("@" + c.version + "\nnpm="), std::string::npos) << inputs;
    EXPECT_TRUE(inputs.starts_with("suite=" + c.suite + "\n")) << inputs;
  }
  EXPECT_FALSE(fs::exists("/pwned"));
}

// Built: the CLI answers --version in the image as "agent" as the build's last
// step (its answer is printed), or the build fails with what it said and the
// old image stays. The image names no build machine, and it is reused only
// while "latest" is the same version.
TEST_F(GuestImageScript, ChecksTheCliAndRebuildsForANewVersion) {
  testing::write_file(dir_ / "registry.json", R"({"version":"1.0.0","engines":{"node":">=18"}})");
  answer_version("1.0.0\n", 0);
  Result r = build({"--agent", "pi"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("@mariozechner/pi-coding-agent@1.0.0 on Debian bookworm; pi --version: 1.0.0\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.err.find("@mariozechner/pi-coding-agent@latest is 1.0.0"), std::string::npos) << r.err;
  EXPECT_TRUE(std::regex_match(read("version-args"),
                               std::regex("--userspec=1000:1000 \\S+/tree /usr/bin/env -i HOME=/workspace LANG=C.UTF-8 "
                                          "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin pi --version\n")))
      << read("version-args");
  EXPECT_EQ(image_file("etc/hostname"), std::make_pair(std::string("localhost\n"), std::string("localhost\n")));

  r = build({"--agent", "pi"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("is up to date"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("(reused) @mariozechner/pi-coding-agent@1.0.0 on Debian bookworm; pi --version: 1.0.0\n"),
            std::string::npos) << r.out;

  testing::write_file(dir_ / "registry.json", R"({"version":"1.0.1","engines":{"node":">=18"}})");
  r = build({"--agent", "pi"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("is up to date"), std::string::npos) << r.err;
  EXPECT_NE(testing::read_file(dir_ / "out/inputs").find("agent=@mariozechner/pi-coding-agent@1.0.1\n"),
            std::string::npos);

  testing::write_file(dir_ / "registry.json", R"({"version":"1.0.2","engines":{"node":">=18"}})");
  answer_version("SyntaxError: Invalid regular expression flags\n", 1);
  r = build({"--agent", "pi"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("guest-image.sh: pi --version does not run in the image as \"agent\" (exit 1; Debian "
                              "bookworm, @mariozechner/pi-coding-agent@1.0.2):\n"
                              "SyntaxError: Invalid regular expression flags\n"))
      << r.err;
  EXPECT_NE(testing::read_file(dir_ / "out/inputs").find("agent=@mariozechner/pi-coding-agent@1.0.1\n"),
            std::string::npos);
}

// Refusals come before the agent runs: it never starts. Those after the run id
// was made print it first. The sandbox's inputs are refused in the user's
// words; without --rootfs or "oci-image" the base image is the one asked for.
// The user's cache is a file here, so no kernel is fetched.
TEST_F(SessionRun, FatalLines) {
  git(pool(), {"branch", "taken", "host/main"});
  testing::write_file(home() / ".cache", "");
  ASSERT_EQ(::chown((home() / ".cache").c_str(), user_->uid(), user_->gid()), 0);
  fs::path ran = home() / "ran";
  const std::string kernel = (dir_ / "vmlinux").native();
  testing::write_file(kernel, "kernel");
  testing::write_file(dir_ / "rootfs.ext4", "rootfs");
  struct Case {
    Json members;
    Args extra;
    std::string err;  // the last line; a final '*' matches any rest
    bool run_id;      // printed before it
  } cases[] = {
      {{{"output-branch", "host/x"}}, {},
       "invalid spec: output_branch host/x falls in reserved namespace host/", false},
      {{{"output-branch", "taken"}}, {},
       "session run failed: pool error: ref \"taken\" already exists in pool; refusing to overwrite: session *", true},
      {{{"branching-strategy", {{"kind", "pool-clone"}, {"base", "host/gone"}, {"import", Json::array()}}}}, {},
       "session run failed: workspace materialize error: pool ref host/gone not found in pool; was it mirrored "
       "at session open?", true},
      {{{"branching-strategy",
         {{"kind", "pool-clone"}, {"base", "host/main"}, {"import", Json::array({"host/dev", "nope"})}}}}, {},
       "session run failed: workspace materialize error: pool ref nope not found in pool; was it mirrored at "
       "session open?", true},
      {{{"secrets", {{"TOKEN", ""}}}}, {}, "session run failed: redactor build error: secret 'TOKEN' has empty value",
       false},
      // The shipped default image is a placeholder: refused before anything is set up.
      {Json::object(), {"--kernel", kernel},
       "session run failed: no guest image: the default image for adapter \"plain\" is a placeholder that no "
       "registry serves; build one with scripts/guest-image.sh and pass --rootfs, or name one in \"oci-image\"",
       false},
      // Checked before anything is fetched: the image reference's form, the
      // files and the monitor named.
      {{{"oci-image", "not an image reference"}}, {"--kernel", kernel},
       "session run failed: \"oci-image\" \"not an image reference\" cannot be pulled: *", false},
      {Json::object(), {"--rootfs", (dir_ / "rootfs.ext4").native(), "--firecracker", "/nonexistent/firecracker"},
       "session run failed: --firecracker /nonexistent/firecracker: no executable file there; *", false},
      {Json::object(),
       {"--rootfs", (dir_ / "rootfs.ext4").native(), "--firecracker", testing::firecracker_standin_path().native()},
       "session run failed: sandbox input error: the guest kernel (no --kernel given) could not be had: *", false},
      // Names that cannot stand beside pool branches as file and directory.
      {{{"output-branch", "runs"}}, {},
       "session run failed: pool error: ref \"runs\" conflicts with pool ref \"runs/RUNID\"", true},
      {{{"output-branch", "host"}}, {},
       "session run failed: pool error: ref \"host\" conflicts with pool ref \"host/dev\"", true},
      {{{"output-branch", "taken/x"}}, {},
       "session run failed: pool error: ref \"taken/x\" conflicts with pool ref \"taken\"", true},
      {{{"output-branch", "feature"}}, {},
       "session run failed: pool error: ref \"feature\" conflicts with pool ref \"feature/x\"", true},
  };
  git(pool(), {"branch", "feature/x", "host/main"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    fs::path agent = dir_ / "fatal-agent.sh";
    testing::write_file(agent, "#!/bin/sh\ntouch " + ran.native() + "\n", 0755);
    // No network: an image pull fails at once, and nothing leaves the machine.
    testing::run_in_private_netns([&] {
      BinaryRun r = run_spec({agent.native()}, c.members, c.extra);
      EXPECT_EQ(r.code, 1);
      std::vector<std::string> lines;
      std::istringstream err(r.err);
      for (std::string line; std::getline(err, line);) lines.push_back(line);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(r.err.back(), '\n');
      EXPECT_EQ(lines.front().size() == 26u, c.run_id) << r.err;
      if (c.err.back() == '*') {
        EXPECT_EQ(lines.back().substr(0, c.err.size() - 1), c.err.substr(0, c.err.size() - 1)) << r.err;
      } else {
        // The run id is new each time.
        EXPECT_EQ(std::regex_replace(lines.back(), std::regex("runs/[0-9A-Z]{26}"), "runs/RUNID"), c.err) << r.err;
      }
    });
    EXPECT_FALSE(fs::exists(ran));
    // Nothing of a workspace is left behind.
    fs::path workspaces = home() / ".local/share/retort/sessions/.workspace";
    EXPECT_TRUE(!fs::exists(workspaces) || fs::is_empty(workspaces));
  }
  BinaryRun missing = program({"run", "--as-user", user_->name(), "--session", "01JM1SS1NG0000000000000000",
                               "--spec", R"({"adapter":"plain","cmd":["true"]})"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "session attach \"01JM1SS1NG0000000000000000\" failed: session \"01JM1SS1NG0000000000000000\" not found\n");
}

// What the agent leaves in its workspace's repository runs nothing once the
// agent has ended, and reading the workspace stays inside it and bounded.
TEST_F(SessionRun, PostRunGitRunsNothingTheWorkspaceNames) {
  fs::path proof = home() / "proof";
  const std::string touch = "sh -c 'touch " + proof.native() + "; sleep 30 & cat'";
  BinaryRun r = run("echo one > tracked; git add tracked; " + kCommit + " -m tracked\n"
                    // Same size, new time: git must read the file, through its filters.
                    "echo two > tracked; touch -d 2001-01-01 tracked\n"
                    "echo '* filter=x diff=x' > .gitattributes\n"
                    "git config filter.x.clean \"" + touch + "\"\n"
                    "git config filter.x.process \"" + touch + "\"\n"
                    "git config filter.x.required true\n"
                    "git config diff.x.textconv \"" + touch + "\"\n"
                    "git config pager.status \"" + touch + "\"\n"
                    "git config core.worktree /\n"
                    // More untracked paths than a result reports.
                    "for i in $(seq 1 1200); do echo > f$i; done\n"
                    "git config status.showUntrackedFiles no");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(proof));
  Json result = Json::parse(last_line(r.out));
  auto paths = result["uncommitted_paths"].get<std::vector<std::string>>();
  // The workspace alone, untracked files listed one by one, the first of them only.
  ASSERT_EQ(paths.size(), 1000u) << r.out.substr(0, 2000);
  EXPECT_EQ(paths[0], "tracked");
  for (const auto& p : paths) EXPECT_TRUE(p == "tracked" || p == ".gitattributes" || p.rfind("f", 0) == 0) << p;
  // The commit came back; the warning counts every path.
  EXPECT_EQ(result["pool_sha"], git(pool(), {"rev-parse", "refs/heads/runs/" + result["run_id"].get<std::string>()}));
  auto warned = warnings(r);
  ASSERT_EQ(warned.size(), 1u) << r.out.substr(0, 2000);
  EXPECT_EQ(warned[0]["count"], 1202);
  EXPECT_EQ(warned[0]["paths"].size(), 1000u);
}

// Another run takes the output branch between this run's check and its fetch
// (a git first on PATH makes it as the fetch starts): the branch keeps the
// other run's commit, this run fails, and its commit stays as runs/<id>.
TEST_F(SessionRun, OutputBranchTakenDuringTheFetch) {
  const std::string other = git(pool(), {"rev-parse", "refs/heads/host/main"});
  fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const std::string real_git = "/usr/bin/git";
  testing::write_file(bin / "git",
                      fmt::format("#!/bin/sh\nfor a; do if [ \"$a\" = fetch ] && [ \"$(pwd)\" = '{1}' ]; then "
                                  "{0} update-ref refs/heads/feature {2}; fi; done\nexec {0} \"$@\"\n",
                                  real_git, pool().native(), other),
                      0755);
  ::chmod(bin.c_str(), 0755);
  path_prefix_ = bin;
  BinaryRun r = run("echo a > a.txt; git add a.txt; " + kCommit + " -m a", {{"output-branch", "feature"}});
  path_prefix_.reset();
  EXPECT_EQ(r.code, 1);
  const std::string run_id = r.err.substr(0, r.err.find('\n'));
  EXPECT_EQ(r.err.substr(std::min(r.err.find('\n') + 1, r.err.size())),
            fmt::format("session run failed: sandbox fetch error: pool error: ref \"feature\" already exists in pool; "
                        "refusing to overwrite; the run's commits are kept in the session's pool as runs/{} ({})\n",
                        run_id, git(pool(), {"rev-parse", "refs/heads/runs/" + run_id})));
  EXPECT_EQ(git(pool(), {"rev-parse", "refs/heads/feature"}), other);
  EXPECT_TRUE(std::regex_match(git(pool(), {"for-each-ref", "--format=%(refname)", "refs/heads/runs/"}),
                               std::regex("refs/heads/runs/[0-9A-Z]{26}")));
}

// The agent's commits are never thrown away with the workspace: a fetch into
// the pool that fails keeps the workspace, and a run that is killed leaves it;
// the session's next run brings the commits into the pool as runs/<run id>
// and removes what was left.
TEST_F(SessionRun, StrandedWorkIsBroughtBackByTheNextRun) {
  const fs::path workspaces = home() / ".local/share/retort/sessions/.workspace";
  struct Case {
    std::string name;
    bool fetch_fails;  // else killed while the agent runs
  } cases[] = {{"the fetch into the pool fails", true}, {"the run is killed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path made = home() / ("made-" + std::to_string(c.fetch_fails));
    const std::string work = "echo a > a.txt; git add a.txt; " + kCommit + " -m a\ngit rev-parse HEAD > '" +
                             made.native() + "'\n";
    BinaryRun first;
    if (c.fetch_fails) {
      fs::path bin = dir_ / "bin";
      fs::create_directories(bin);
      testing::write_file(bin / "git",
                          fmt::format("#!/bin/sh\nfor a; do if [ \"$a\" = fetch ] && [ \"$(pwd)\" = '{1}' ]; then "
                                      "echo 'fatal: unable to write loose object file' >&2; exit 128; fi; done\n"
                                      "exec {0} \"$@\"\n",
                                      "/usr/bin/git", pool().native()),
                          0755);
      ::chmod(bin.c_str(), 0755);
      path_prefix_ = bin;
      first = run(work);
      path_prefix_.reset();
      EXPECT_EQ(first.code, 1);
      EXPECT_NE(first.err.find("the session's next run brings its commits into the pool as runs/"), std::string::npos)
          << first.err;
    } else {
      fs::path agent = dir_ / "killed.sh";
      testing::write_file(agent,
                          "#!/bin/sh\nset -e\n" + work + "echo $$ > '" + (home() / "agent.pid").native() +
                              "'\necho committed\nexec sleep 600\n",
                          0755);
      Json spec = {{"adapter", "plain"},
                   {"cmd", {agent.native()}},
                   {"wall-clock-seconds", 300},
                   {"branching-strategy", {{"kind", "pool-clone"}, {"base", "host/main"}, {"import", Json::array()}}}};
      first = program({"run", "--as-user", user_->name(), "--session", id_, "--spec", spec.dump()},
                      {{"committed", "", SIGKILL}}, 120);
      EXPECT_EQ(first.signal, SIGKILL);
      // The killed program could not end its agent.
      ::kill(std::stoi(testing::read_file(home() / "agent.pid")), SIGKILL);
    }
    const std::string run_id = first.err.substr(0, first.err.find('\n'));
    const std::string sha(trim_white_space(testing::read_file(made)));
    const fs::path left = workspaces / (id_ + "-" + run_id);
    ASSERT_TRUE(fs::exists(left / ".git")) << first.err;
    EXPECT_EQ(git(pool(), {"for-each-ref", "refs/heads/runs/" + run_id}), "");

    BinaryRun next = run("true");
    ASSERT_EQ(next.code, 0) << next.err;
    EXPECT_NE(next.err.find(fmt::format("[session] the commits of run {} left in {} are now in the pool as runs/{}",
                                        run_id, left.native(), run_id)),
              std::string::npos)
        << next.err;
    EXPECT_EQ(git(pool(), {"rev-parse", "refs/heads/runs/" + run_id}), sha);
    EXPECT_FALSE(fs::exists(left));
  }
}

// Where a sandboxed run's disk was kept is written in the run's lock file,
// which is the user's: the next run takes up only a VM directory of the
// program's own, named for that run, and marked for this session's pool; any
// other it neither reads nor removes. The last row is such a directory (its
// disk no file system), which is taken up and removed.
TEST_F(SessionRun, PlantedKeptDiskRecordsAreRefused) {
  ASSERT_EQ(run("true").code, 0);
  const fs::path workspaces = home() / ".local/share/retort/sessions/.workspace";
  const fs::path decoys = dir_ / "decoys";
  struct Case {
    std::string name;
    std::string run_id;
    std::string vm_dir;          // named in the lock file, relative to `decoys`
    std::string mark;            // the mark's pool; empty for this session's pool
    bool link = false;           // `vm_dir` a link to a marked directory
    bool users = false;          // the directory the user's, not root's
    bool taken = false;
  } cases[] = {
      {"another session's disk", "01ARZ3NDEKTSV4RRFFQ69G5FA1", "a/retort-fc-01ARZ3NDEKTSV4RRFFQ69G5FA1",
       "/elsewhere/pool"},
      {"a link to a marked directory", "01ARZ3NDEKTSV4RRFFQ69G5FA2", "b/retort-fc-01ARZ3NDEKTSV4RRFFQ69G5FA2", "",
       true},
      {"a directory named for no run", "01ARZ3NDEKTSV4RRFFQ69G5FA3", "c/other-01ARZ3NDEKTSV4RRFFQ69G5FA3", ""},
      {"the user's own directory", "01ARZ3NDEKTSV4RRFFQ69G5FA4", "d/retort-fc-01ARZ3NDEKTSV4RRFFQ69G5FA4", "", false,
       true},
      {"a directory of the program's, marked for this session", "01ARZ3NDEKTSV4RRFFQ69G5FA5",
       "e/retort-fc-01ARZ3NDEKTSV4RRFFQ69G5FA5", "", false, false, true},
  };
  for (const auto& c : cases) {
    const fs::path vm_dir = decoys / c.vm_dir;
    const fs::path real = c.link ? vm_dir.parent_path() / "real" : vm_dir;
    fs::create_directories(real);
    ::chmod(real.c_str(), 0700);
    testing::write_file(real / "kept-for-pool", (c.mark.empty() ? pool().native() : c.mark) + "\n", 0600);
    testing::write_file(real / "workspace.ext4", "no file system", 0600);
    if (c.link) fs::create_symlink(real, vm_dir);
    if (c.users) {
      for (const auto& p : {real, real / "kept-for-pool", real / "workspace.ext4"})
        ASSERT_EQ(::chown(p.c_str(), user_->uid(), user_->gid()), 0);
    }
    const fs::path lock = workspaces / (id_ + "-" + c.run_id + ".lock");
    testing::write_file(lock, "sandbox\nvm-dir " + vm_dir.native() + "\n", 0600);
    ASSERT_EQ(::chown(lock.c_str(), user_->uid(), user_->gid()), 0);
  }
  BinaryRun next = run("true");
  ASSERT_EQ(next.code, 0) << next.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path vm_dir = decoys / c.vm_dir;
    EXPECT_EQ(fs::exists(fs::symlink_status(vm_dir)), !c.taken);
    EXPECT_EQ(next.err.find(c.run_id) != std::string::npos, c.taken) << next.err;
    if (c.taken) {
      EXPECT_NE(next.err.find(fmt::format("[session] the workspace disk {}/workspace.ext4 left by run {} brings "
                                          "nothing back (",
                                          vm_dir.native(), c.run_id)),
                std::string::npos)
          << next.err;
    } else {
      const fs::path real = c.link ? vm_dir.parent_path() / "real" : vm_dir;
      EXPECT_EQ(testing::read_file(real / "workspace.ext4"), "no file system");
    }
    EXPECT_FALSE(fs::exists(workspaces / (id_ + "-" + c.run_id + ".lock")));
  }
  EXPECT_EQ(git(pool(), {"for-each-ref", "refs/heads/runs/"}), "");
}

// A session record the user planted is read with the user's ids and a bound:
// nothing of root's is read or shown, nothing blocks, nothing grows.
TEST_F(SessionRun, PlantedRecordsAreRefused) {
  fs::path proof = dir_ / "root-only";
  testing::write_file(proof, "{\"id\": \"root-only-secret\"}", 0600);
  fs::path record = session_dir() / "meta.json";
  const std::string kept = testing::read_file(record);
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string err;  // after "session attach \"<id>\" failed: "
  } cases[] = {
      {"link to root's file", [&] { fs::create_symlink(proof, record); },
       "io error: Too many levels of symbolic links (os error 40)"},
      {"link to a device", [&] { fs::create_symlink("/dev/zero", record); },
       "io error: Too many levels of symbolic links (os error 40)"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, "io error: meta.json is not a regular file"},
      {"huge", [&] { testing::write_file(record, std::string(size_t{2} << 20, ' ') + kept, 0600); },
       "io error: meta.json is larger than 1048576 bytes"},
  };
  fs::path ran = home() / "ran";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    c.plant();
    ::lchown(record.c_str(), user_->uid(), user_->gid());
    BinaryRun r = run("touch " + ran.native());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, fmt::format("session attach \"{}\" failed: {}\n", id_, c.err));
    EXPECT_FALSE(fs::exists(ran));
  }
  fs::remove(record);
  testing::write_file(record, kept, 0600);
  ::lchown(record.c_str(), user_->uid(), user_->gid());
}

// While a run goes on, the verbs that end a session are refused and a label
// is kept; the agent itself tries them, as its user.
TEST_F(SessionRun, EndingVerbsWaitForNoRun) {
  fs::path out = home() / "verbs";
  std::string script;
  for (const char* verb : {"close", "discard", "purge"}) {
    std::string extra = std::string(verb) == "close" ? " --pair host/main:main" : "";
    script += fmt::format("{} session {} {}{} >> {} 2>&1 || true\n", testing::binary_path_for_others(), verb, id_,
                          extra, out.native());
  }
  script += fmt::format("{} session label {} during-run >> {} 2>&1", testing::binary_path_for_others(), id_,
                        out.native());
  BinaryRun r = run(script);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string busy = fmt::format("session \"{}\" has a run in progress\n", id_);
  EXPECT_EQ(testing::read_file(out), "session close failed: " + busy + "session discard failed: " + busy +
                                         "session purge failed: " + busy +
                                         fmt::format("{{\"id\":\"{}\",\"labels\":[\"during-run\"]}}\n", id_));
  Json meta = Json::parse(testing::read_file(session_dir() / "meta.json"));
  EXPECT_EQ(meta["state"], "open");
  EXPECT_EQ(meta["labels"], Json::array({"during-run"}));
}

// The workspace names no host path: no remote, no record of where its clone
// and fetches came from. The commits still come back into the pool.
TEST_F(SessionRun, WorkspaceNamesNoHostPath) {
  const std::string checks = fmt::format(
      "test -z \"$(git remote)\"\n! grep -rqF '{}' .git\n! grep -rqF '{}' .git\n", pool().native(), id_);
  BinaryRun r = run(checks + "echo a > a.txt; git add a.txt; " + kCommit + " -m a",
                    {{"branching-strategy",
                      {{"kind", "pool-clone"}, {"base", "host/main"}, {"import", Json::array({"host/dev"})}}}});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_EQ(Json::parse(last_line(r.out))["pool_sha"],
            git(pool(), {"rev-parse", "refs/heads/runs/" + run_id_of(r)}));
  if (auto why = testing::guest_boot_unavailable(); !why.empty()) GTEST_SKIP() << why;
  sandboxed(kGuestGit + fmt::format("test -z \"$(g remote)\"\n! grep -rqF '{}' .git\n! grep -rqF '{}' .git\n"
                                    "echo a > a.txt; g add a.txt; g commit -q -m a; sync .git/refs/heads",
                                    pool().native(), id_),
            Json::object(), [&](const BinaryRun& sr) {
              ASSERT_EQ(sr.code, 0) << sr.err << sr.out;
              EXPECT_EQ(Json::parse(last_line(sr.out))["pool_sha"],
                        git(pool(), {"rev-parse", "refs/heads/runs/" + run_id_of(sr)}));
            });
}

}  // namespace
}  // namespace retort
