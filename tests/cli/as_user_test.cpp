// `retort-core run` as root acting for an ordinary user (--as-user): the agent
// runs as that user, the run's tree is the user's alone, and nothing the user
// plants in their home lends them root. Needs root; the users are made for the
// test and removed afterwards.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <sstream>

#include "base/json_out.hpp"
#include "base/process.hpp"
#include "base/user_ids.hpp"
#include "run_binary.hpp"
#include "scratch_user.hpp"
#include "test_paths.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using testing::BinaryRun;
using testing::ScratchUser;
using testing::TempDir;

// A root-only directory holding a secret and a file that must keep its content.
struct Proof {
  explicit Proof(const fs::path& dir) : dir(dir), secret_text("retort-proof-" + std::to_string(::getpid())) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    testing::write_file(dir / "secret", secret_text, 0600);
    testing::write_file(dir / "target", "root's own content", 0600);
  }

  // Empty when the directory is exactly as made, else what differs.
  std::string changes() const {
    std::string out;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    if (names != std::vector<std::string>{"secret", "target"}) out += "entries changed; ";
    if (testing::read_file(dir / "secret") != secret_text) out += "secret changed; ";
    if (testing::read_file(dir / "target") != "root's own content") out += "target changed; ";
    for (const char* name : {"secret", "target"}) {
      struct stat st;
      if (::lstat((dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
          (st.st_mode & 07777) != 0600)
        out += std::string(name) + " owner or mode changed; ";
    }
    return out;
  }

  fs::path dir;
  std::string secret_text;
};

// Every regular file below `root` (links not followed) whose content holds `text`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    if (testing::read_file(it->path()).find(text) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

class AsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ::chmod(base_.path().c_str(), 0755);
    user_ = std::make_unique<ScratchUser>("ua", base_ / "home-a");
    other_ = std::make_unique<ScratchUser>("ub", base_ / "home-b");
    ASSERT_TRUE(user_->ok() && other_->ok()) << user_->error() << other_->error();
    fs::create_directories(base_ / "agents");
  }

  // Runs `retort-core run --as-user` for the user with `script` as the agent.
  BinaryRun run(const std::string& script, const std::string& adapter = "claude-code",
               std::function<int()> in_child = {}) {
    fs::path agent = base_ / "agents" / ("agent" + std::to_string(count_++) + ".sh");
    testing::write_file(agent, "#!/bin/sh\n" + script + "\n", 0755);
    Json spec = {{"adapter", adapter}, {"cmd", Json::array({agent.string()})}, {"wall-clock-seconds", 30}};
    testing::BinaryOptions opts;
    opts.env = {{"SUDO_USER", std::nullopt}, {"SUDO_UID", std::nullopt}, {"SUDO_GID", std::nullopt},
                {"RETORT_KERNEL", std::nullopt}, {"HOME", "/root"}, {"XDG_DATA_HOME", std::nullopt}};
    opts.timeout_seconds = 60;
    opts.in_child = std::move(in_child);
    return testing::run_binary({"run", "--as-user", user_->name(), "--spec", spec.dump()}, opts);
  }

  fs::path runs_dir() const { return user_->home() / ".local/share/retort/sessions/__cli__/runs"; }
  fs::path run_dir(const BinaryRun& r) const { return runs_dir() / r.err.substr(0, 26); }

  // Runs `argv` as `who`; its exit status and output.
  Output as(const ScratchUser& who, std::vector<std::string> argv) {
    Command cmd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
    cmd.user = UserIds{who.uid(), who.gid(), {who.gid()}};
    cmd.cwd = "/";
    auto out = run_output_blocking(cmd);
    EXPECT_TRUE(out.ok());
    return out.ok() ? *out : Output{};
  }

  TempDir base_;
  std::unique_ptr<ScratchUser> user_;
  std::unique_ptr<ScratchUser> other_;
  int count_ = 0;
};

std::vector<std::string> output_texts(const std::string& out) {
  std::vector<std::string> texts;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    Json ev = Json::parse(line, nullptr, false);
    if (ev.is_object() && ev.value("type", "") == "output") texts.push_back(ev.value("text", ""));
  }
  return texts;
}

TEST_F(AsUser, AgentRunsAsTheUserAndTheRunIsTheUsersAlone) {
  auto r = run("id -u; id -g; id -G; grep -E '^Cap(Prm|Eff)' /proc/self/status; echo \"$HOME\";"
               "mkdir .claude; echo history > .claude/h.jsonl",
               "plain");
  ASSERT_EQ(r.code, 0) << r.err;
  const ScratchUser& u = *user_;
  std::vector<std::string> expected = {
      fmt::format("{}\n", u.uid()),
      fmt::format("{}\n", u.gid()),
      fmt::format("{} {}\n", u.gid(), u.extra_gid()),
      "CapPrm:\t0000000000000000\n",
      "CapEff:\t0000000000000000\n",
      u.home().string() + "\n"};
  EXPECT_EQ(output_texts(r.out), expected);

  // Owners and modes of everything the run made.
  const fs::path rd = run_dir(r);
  struct Made {
    fs::path path;
    unsigned mode;  // 0 when only the owner matters
  } made[] = {
      {u.home() / ".local", 0},           {u.home() / ".local/share", 0},
      {u.home() / ".local/share/retort", 0}, {runs_dir().parent_path(), 0},
      {runs_dir(), 0},                    {rd, 0700},
      {rd / "workspace", 0700},           {rd / "agent-history", 0700},
      {rd / "agent-history/h.jsonl", 0},  {rd / "spec.json", 0600},
      {rd / "meta.json", 0600},           {rd / "transcript.ndjson", 0600},
  };
  for (const auto& m : made) {
    struct stat st;
    ASSERT_EQ(::lstat(m.path.c_str(), &st), 0) << m.path;
    EXPECT_EQ(st.st_uid, u.uid()) << m.path;
    EXPECT_EQ(st.st_gid, u.gid()) << m.path;
    if (m.mode) {
      EXPECT_EQ(st.st_mode & 07777, m.mode) << m.path;
    }
  }

  // Another user reads none of it.
  for (const char* name : {"transcript.ndjson", "spec.json", "meta.json"}) {
    auto read = as(*other_, {"cat", (rd / name).string()});
    EXPECT_FALSE(read.status.success()) << name;
    EXPECT_EQ(read.out, "") << name;
  }
  // The user still owns their home: new application directories, and removing runs.
  EXPECT_TRUE(as(u, {"mkdir", (u.home() / ".local/share/x").string()}).status.success());
  EXPECT_TRUE(as(u, {"mkdir", "-p", (u.home() / ".cache/x").string()}).status.success());
  EXPECT_TRUE(as(u, {"rm", "-rf", rd.string()}).status.success());
  EXPECT_FALSE(fs::exists(rd));
}

// What the user (through the agent, which runs as the user and has the whole
// run) plants in the run's tree. Each case ends with the root-only proof
// untouched and unread, and the run's own result.
TEST_F(AsUser, PlantedLinksAndSwappedTreesNeverLendRoot) {
  Proof proof(base_ / "proof");
  const std::string p = proof.dir.string();
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"the agent reads and writes root's files itself",
       "cat " + p + "/secret; echo x > " + p + "/target; touch " + p + "/new; echo done"},
      {"links at agent-history and inside .claude",
       "mkdir .claude; echo h > .claude/h; ln -s " + p + "/secret .claude/s; ln -s " + p + "/target .claude/t; ln -s " + p +
           " .claude/d; rmdir ../agent-history 2>/dev/null; ln -s " + p + " ../agent-history; echo done"},
      {".claude itself a link to root's directory", "ln -s " + p + " .claude; echo done"},
      {"the run directory swapped for a tree of links",
       "rd=$(dirname \"$PWD\"); mv \"$rd\" \"$rd.old\"; mkdir -p \"$rd/workspace/.claude\";"
       "ln -s " + p + "/secret \"$rd/workspace/.claude/s\"; ln -s " + p + " \"$rd/agent-history\";"
       "ln -s " + p + "/target \"$rd/meta.json\"; ln -s " + p + "/target \"$rd/spec.json\"; echo done"},
      {"the run directory swapped for a link to root's directory",
       "rd=$(dirname \"$PWD\"); mv \"$rd\" \"$rd.old\"; ln -s " + p + " \"$rd\"; echo done"},
  };
  for (const auto& c : cases) {
    auto r = run(c.script);
    EXPECT_EQ(r.code, 0) << c.name << "\n" << r.err;
    EXPECT_NE(r.out.find("\"type\":\"run_ended\""), std::string::npos) << c.name;
    EXPECT_NE(r.out.find("done"), std::string::npos) << c.name;
    EXPECT_EQ(proof.changes(), "") << c.name;
    EXPECT_EQ(r.out.find(proof.secret_text), std::string::npos) << c.name;
    EXPECT_EQ(r.err.find(proof.secret_text), std::string::npos) << c.name;
    EXPECT_EQ(files_holding(user_->home(), proof.secret_text), std::vector<std::string>{}) << c.name;
  }
}

// What cannot run as written is refused before anything is made.
TEST_F(AsUser, NulAndEqualsSignAreRefusedBeforeAnythingIsMade) {
  struct Case {
    Json spec;
    std::string line;
  } cases[] = {
      {Json{{"adapter", "plain"}, {"cmd", {std::string("true\0 injected", 14)}}}, "invalid spec: cmd[0] holds a NUL byte\n"},
      {Json{{"adapter", "plain"}, {"cmd", {"true"}}, {"env", {{"K=INJ", "v"}}}},
       "invalid spec: env name \"K=INJ\" is not a legal variable name (empty, or holding \"=\" or a NUL byte)\n"},
  };
  for (const auto& c : cases) {
    testing::BinaryOptions opts;
    opts.env = {{"SUDO_USER", std::nullopt}, {"SUDO_UID", std::nullopt}, {"SUDO_GID", std::nullopt}};
    auto r = testing::run_binary({"run", "--as-user", user_->name(), "--spec", c.spec.dump()}, opts);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.line);
    EXPECT_FALSE(fs::exists(user_->home() / ".local"));
  }
}


// A process of the user's that sends SIGSTOP to every thread of the running
// root program, over and over from its start to its end, is refused each time:
// the program's threads keep root's ids even while they work in the user's
// files, so the run ends as usual. (A thread that took the user's ids for a
// job could be stopped, and with it the whole program.)
TEST_F(AsUser, TheUserCannotStopAnyThreadOfTheProgram) {
  const UserIds ids{user_->uid(), user_->gid(), {user_->gid()}};
  for (int round = 0; round < 5; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::atomic<pid_t> target{0};
    std::atomic<bool> done{false};
    std::atomic<int> stopped{0};
    std::atomic<int> refused{0};
    std::thread attacker([&] {
      if (take_user_ids(ids) != 0) return;
      pid_t pid = 0;
      if (::read(fds[0], &pid, sizeof pid) != sizeof pid) return;
      target = pid;
      const std::string tasks = fmt::format("/proc/{}/task", pid);
      while (!done) {
        DIR* dir = ::opendir(tasks.c_str());
        if (dir == nullptr) continue;
        while (dirent* e = ::readdir(dir)) {
          pid_t tid = std::atoi(e->d_name);
          if (tid <= 0) continue;
          if (::syscall(SYS_tgkill, pid, tid, SIGSTOP) == 0) {
            ++stopped;
          } else if (errno == EPERM) {
            ++refused;
          }
        }
        ::closedir(dir);
      }
    });
    // Lets a stopped program go on, so that a failing test fails quickly.
    std::thread rescuer([&] {
      while (!done) {
        if (stopped > 0 && target > 0) ::kill(target, SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const int tell = fds[1];
    auto r = run("true", "plain", [tell] {
      pid_t me = ::getpid();
      return ::write(tell, &me, sizeof me) == sizeof me ? 0 : errno;
    });
    done = true;
    ::close(fds[1]);
    attacker.join();
    rescuer.join();
    ::close(fds[0]);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_GT(refused.load(), 0) << "round " << round;
    ASSERT_EQ(stopped.load(), 0) << "round " << round << ": a thread of the program was stopped";
  }
}

}  // namespace
}  // namespace retort
