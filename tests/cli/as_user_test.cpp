// `retort-core run` as root acting for an ordinary user (--as-user): the agent
// runs as that user, the run's tree is the user's alone, and nothing the user
// plants in their home lends them root. Needs root; the users are made for the
// test and removed afterwards.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <sstream>

#include "base/json_out.hpp"
#include "base/process.hpp"
#include "base/user_ids.hpp"
#include "run_binary.hpp"
#include "scratch_user.hpp"
#include "test_paths.hpp"
#include "wait_until.hpp"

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


// Root's own environment stays root's: the user's agent starts from a login's
// environment of the user, then the run specification's "env", then its
// "secrets".
TEST_F(AsUser, TheAgentGetsALoginEnvironmentAndNothingOfRoots) {
  Json spec = {{"adapter", "plain"},
               {"cmd", Json::array({"env"})},
               {"env", {{"FROM_SPEC", "spec value"}, {"LANG", "from-spec"}}},
               {"secrets", {{"RETORT_TEST_SECRET", "s3cret-value-retort"}}},
               {"wall-clock-seconds", 30}};
  testing::BinaryOptions opts;
  opts.env = {{"SUDO_USER", std::nullopt}, {"SUDO_UID", std::nullopt}, {"SUDO_GID", std::nullopt},
              {"RETORT_KERNEL", std::nullopt}, {"HOME", "/root"}, {"XDG_DATA_HOME", std::nullopt},
              {"ROOT_ONLY_TOKEN", "x"}, {"SSH_AUTH_SOCK", "/root/s"}, {"KRB5CCNAME", "/tmp/krb5cc_0"},
              {"TMPDIR", "/root/tmp"}, {"PATH", "/root/bin:/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin"},
              {"TERM", "xterm-retort"}, {"LANG", "C.UTF-8"}, {"LC_TIME", "C"}, {"TZ", "UTC"}};
  auto r = testing::run_binary({"run", "--as-user", user_->name(), "--spec", spec.dump()}, opts);
  ASSERT_EQ(r.code, 0) << r.err;
  std::map<std::string, std::string> seen;
  for (const auto& text : output_texts(r.out)) {
    auto eq = text.find('=');
    if (eq != std::string::npos) seen[text.substr(0, eq)] = text.substr(eq + 1, text.size() - eq - 2);
  }
  struct passwd* pw = ::getpwnam(user_->name().c_str());
  ASSERT_NE(pw, nullptr);
  std::string shell = pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh";
  std::map<std::string, std::string> expected = {
      {"HOME", user_->home().string()}, {"USER", user_->name()}, {"LOGNAME", user_->name()},
      {"SHELL", shell},                 {"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin"},
      {"TERM", "xterm-retort"},         {"LANG", "from-spec"},
      {"LC_TIME", "C"},                 {"TZ", "UTC"},
      {"FROM_SPEC", "spec value"},      {"RETORT_TEST_SECRET", "<redacted:RETORT_TEST_SECRET>"},
  };
  EXPECT_EQ(seen, expected) << r.out;
}

// The agent, as the user, tries to push `hex` (the bytes to inject, in hex)
// into a terminal through every descriptor it has and through /dev/tty, and
// prints "injected through N" for each that took it.
const char* const kInjector = R"(import fcntl, os, sys, termios
text = bytes.fromhex(sys.argv[1])
fds = sorted(int(n) for n in os.listdir('/proc/self/fd'))
try:
    fds.append(os.open('/dev/tty', os.O_RDWR | os.O_NOCTTY))
except OSError as e:
    print('no /dev/tty:', e.strerror)
for fd in fds:
    try:
        for b in text:
            fcntl.ioctl(fd, termios.TIOCSTI, bytes([b]))
        print('injected through', fd)
    except OSError:
        pass
)";

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// What is left of a shell's session on a pseudo-terminal once `script` has run
// there (with sh -c, as the session's leader, the terminal its controlling one).
struct TerminalRun {
  bool ended = false;   // within the test's patience
  std::string pending;  // input still waiting on the terminal for the shell
};

// The processes of session `sid` now, from /proc.
std::vector<pid_t> session_members(pid_t sid) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testing::read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    fields >> state >> ppid >> pgrp >> session;
    if (session == sid && state != "Z") found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Runs `script` (with `args` as $0, $1...) in a new session on a new
// pseudo-terminal, as a root shell would in a terminal window, with job
// control: each command a job of its own in the terminal's foreground. The
// script's last step writes whatever input waits on the terminal to
// `pending_file`.
TerminalRun run_in_terminal(const std::string& script, std::vector<std::string> args, const fs::path& pending_file) {
  TerminalRun result;
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    return result;
  }
  std::string slave_name = ::ptsname(master.get());
  UniqueFd slave(::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) {
    ADD_FAILURE() << "cannot open " << slave_name;
    return result;
  }
  args.insert(args.begin(), {"-c", "set -m\n" + script + "\nstty -icanon min 0 time 10 -echo; dd bs=65536 count=1 of='" +
                                      pending_file.string() + "' 2>/dev/null"});
  Command cmd("/bin/sh", std::move(args));
  cmd.env = {{"SUDO_USER", std::nullopt}, {"SUDO_UID", std::nullopt}, {"SUDO_GID", std::nullopt},
             {"RETORT_KERNEL", std::nullopt}, {"HOME", "/root"}, {"XDG_DATA_HOME", std::nullopt}};
  cmd.pre_exec = [fd = slave.get()]() -> int {
    if (::setsid() < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) return errno;
    for (int i = 0; i < 3; ++i) {
      if (::dup2(fd, i) < 0) return errno;
    }
    return 0;
  };
  auto shell = spawn_process(cmd);
  slave.reset();
  if (!shell) {
    ADD_FAILURE() << shell.error().message();
    return result;
  }
  // The terminal's own output (its echo) is read all along, so nothing waits on it.
  result.ended = testing::wait_until(
      [&] {
        pollfd p{master.get(), POLLIN, 0};
        char buf[4096];
        if (::poll(&p, 1, 50) > 0) (void)!::read(master.get(), buf, sizeof buf);
        auto status = shell->try_wait();
        return !status.ok() || status->has_value();
      },
      std::chrono::seconds(60));
  // A program the agent suspended may be left in the session: all of it goes.
  for (int pass = 0; pass < 10; ++pass) {
    auto left = session_members(shell->pid());
    if (left.empty()) break;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    (void)shell->try_wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!result.ended) (void)shell->wait_blocking();
  result.pending = testing::read_file(pending_file);
  return result;
}

// Root runs the program from a terminal, acting for the user: the user's agent
// tries to push a command line into that terminal through every descriptor it
// has and through /dev/tty, which root's shell would run as root once the
// program ends. Nothing reaches the terminal, and nothing the agent pushes can
// end the program's input or suspend it.
TEST_F(AsUser, TheAgentCannotReachTheTerminalOfTheCaller) {
  const fs::path injector = base_ / "agents" / "inject.py";
  testing::write_file(injector, kInjector, 0644);
  const std::string line = "echo retort-injected > " + (base_ / "proof").string() + "\n";
  struct Case {
    const char* name;
    bool stdin_on_terminal;  // the program's standard input, else the null device
    std::string injected;
  } cases[] = {
      {"a command line", false, line},
      {"the end of the program's input, then a line", true, "\x04" + line},
      {"a suspend, then a line", true, "\x1a" + line},
  };
  for (const auto& c : cases) {
    const std::string tag = std::to_string(count_++);
    fs::path agent = base_ / "agents" / ("agent" + tag + ".sh");
    testing::write_file(agent, "#!/bin/sh\nexec python3 " + injector.string() + " " + hex(c.injected) + "\n", 0755);
    Json spec = {{"adapter", "plain"}, {"cmd", Json::array({agent.string()})}, {"wall-clock-seconds", 30}};
    const fs::path out = base_ / ("terminal" + tag + ".out");
    const fs::path status = base_ / ("terminal" + tag + ".status");
    std::string script = "\"$0\" run --as-user \"$1\" --spec \"$2\" " +
                         std::string(c.stdin_on_terminal ? "" : "</dev/null ") + ">'" + out.string() + "' 2>&1; echo $? >'" +
                         status.string() + "'";
    auto r = run_in_terminal(script, {testing::binary_path(), user_->name(), spec.dump()},
                             base_ / ("terminal" + tag + ".pending"));
    EXPECT_TRUE(r.ended) << c.name << ": the program did not end";
    EXPECT_EQ(r.pending, "") << c.name << ": input reached the caller's terminal";
    EXPECT_FALSE(fs::exists(base_ / "proof")) << c.name;
    EXPECT_EQ(testing::read_file(status), "0\n") << c.name << "\n" << testing::read_file(out);
    std::string texts;
    for (const auto& t : output_texts(testing::read_file(out))) texts += t;
    EXPECT_EQ(texts.find("injected through"), std::string::npos) << c.name << "\n" << texts;
    EXPECT_NE(testing::read_file(out).find("\"reason\":\"agent_exit\""), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace retort
