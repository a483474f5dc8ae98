#include "base/process.hpp"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_set>

#include "base/runtime.hpp"
#include "base/task.hpp"

extern char** environ;

namespace retort {
namespace {

std::mutex& other_ids_env_mutex() {
  static std::mutex& m = *new std::mutex;
  return m;
}
std::optional<std::vector<std::pair<std::string, std::string>>>& other_ids_env() {
  static auto& env = *new std::optional<std::vector<std::pair<std::string, std::string>>>;
  return env;
}

std::atomic<bool>& every_child_users() {
  static auto& every = *new std::atomic<bool>(false);
  return every;
}

// The children `spawn_process` started and nobody has reaped yet.
std::mutex& spawned_mutex() {
  static std::mutex& m = *new std::mutex;
  return m;
}
std::unordered_set<pid_t>& spawned_pids() {
  static auto& pids = *new std::unordered_set<pid_t>;
  return pids;
}

std::string signal_name(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? fmt::format("SIG{}", abbrev) : std::string("unknown");
}

ExitStatus status_from_siginfo(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
  }
  return st;
}

// The child's environment as "KEY=VALUE" strings.
std::vector<std::string> child_environment(const Command& cmd, bool other_ids) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  auto take = [&](const std::string& key, const std::string& value) {
    if (vars.insert_or_assign(key, value).second) order.push_back(key);
  };
  std::optional<std::vector<std::pair<std::string, std::string>>> base;
  if (other_ids && !cmd.clear_env) {
    std::lock_guard lock(other_ids_env_mutex());
    base = other_ids_env();
  }
  if (base) {
    for (const auto& [key, value] : *base) take(key, value);
  } else if (!cmd.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key(kv.substr(0, eq));
      if (vars.emplace(key, std::string(kv.substr(eq + 1))).second) order.push_back(key);
    }
  }
  for (const auto& [key, value] : cmd.env) {
    if (!value) {
      vars.erase(key);
      continue;
    }
    auto [it, inserted] = vars.insert_or_assign(key, *value);
    if (inserted) order.push_back(key);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& key : order) {
    auto it = vars.find(key);
    if (it != vars.end()) out.push_back(key + "=" + it->second);
  }
  return out;
}

std::string path_of(const std::vector<std::string>& env) {
  for (const auto& kv : env) {
    if (kv.rfind("PATH=", 0) == 0) return kv.substr(5);
  }
  return "/usr/local/bin:/usr/bin:/bin";
}

[[noreturn]] void child_fail(int report_fd, int err) {
  while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}


// Starts a program the way posix_spawn does, in a child that shares the
// parent's memory until it execs: no page tables are copied and no other
// thread's memory is write-protected, which makes starting an agent from this
// many-threaded process cheap. Returns the pid, or the errno of a failed step.
Result<pid_t> spawn_sharing_memory(const char* exe, char* const* argv, char* const* envp, const int fds[3],
                                   int pass_fd, bool new_process_group, bool new_session, const char* cwd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Same order and reasoning as the forked child below; a descriptor given onto
  // itself has its close-on-exec flag cleared by the spawn.
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&actions, fds[i], i);
  if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd);
  posix_spawn_file_actions_addclosefrom_np(&actions, pass_fd >= 0 ? 4 : 3);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  if (new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, exe, &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return fail(os_error(err));
  return pid;
}
// "dir/program" for each directory of `path_list`, in order ("" is ".").
std::vector<std::string> path_candidates(const std::string& program, const std::string& path_list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    start = end + 1;
  }
  return out;
}

// Executes the first candidate that can be executed, as execvp does; returns
// the errno to report when none could: EACCES when one was found but refused,
// else the last "not there" error. Async-signal-safe.
int exec_first_found(const std::vector<std::string>& candidates, char* const* argv, char* const* envp) {
  int err = ENOENT;
  bool refused = false;
  for (const auto& path : candidates) {
    ::execve(path.c_str(), argv, envp);
    switch (errno) {
      case EACCES: refused = true; break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT: err = errno; break;
      default: return errno;
    }
  }
  return refused ? EACCES : err;
}

// What a child started by `start_child` does before its program runs, all of it
// prepared before the child exists: in the child only async-signal-safe calls
// are made.
struct ChildPlan {
  int fds[3];  // standard input, output and error
  int pass_fd;
  bool new_process_group;
  bool new_session;
  int cgroup_fds[2];  // v2, then v1 memory; -1 for none
  const UserIds* user;
  const char* cwd;
  const std::function<int()>* pre_exec;
  const char* exe;
  const std::vector<std::string>* candidates;  // when not empty, searched instead of `exe`
  char* const* argv;
  char* const* envp;
  int report_fd;  // the errno of a failed step goes here
};

[[noreturn]] void become_program(const ChildPlan& plan) {
  const int report_w = plan.report_fd;
  // The parent started the child with every signal blocked: no handler of the
  // program runs in it before its dispositions are the defaults again.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  // In order: none of these can clobber the source of a later one, since
  // standard input comes from 0 or a new descriptor, standard output from
  // 1, 2 or a new one, standard error from 2 or a new one. A descriptor
  // dup2'd onto itself keeps its close-on-exec flag, so clear it explicitly.
  for (int i = 0; i < 3; ++i) {
    if (plan.fds[i] == i) {
      if (::fcntl(i, F_SETFD, 0) != 0) child_fail(report_w, errno);
    } else if (::dup2(plan.fds[i], i) < 0) {
      child_fail(report_w, errno);
    }
  }
  if (plan.pass_fd >= 0) {
    if (plan.pass_fd == 3) {
      if (::fcntl(3, F_SETFD, 0) != 0) child_fail(report_w, errno);
    } else if (::dup2(plan.pass_fd, 3) < 0) {
      child_fail(report_w, errno);
    }
  }
  if (plan.new_session) {
    if (::setsid() < 0) child_fail(report_w, errno);
  } else if (plan.new_process_group && ::setpgid(0, 0) != 0) {
    child_fail(report_w, errno);
  }
  // Joined while the child still has the program's rights to write there.
  for (int cgroup_fd : plan.cgroup_fds) {
    if (cgroup_fd < 0) continue;
    int procs = ::openat(cgroup_fd, "cgroup.procs", O_WRONLY | O_CLOEXEC);
    if (procs < 0 || ::write(procs, "0", 1) != 1) child_fail(report_w, errno);
    ::close(procs);
  }
  if (plan.user) {
    if (int err = take_user_ids(*plan.user); err != 0) child_fail(report_w, err);
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) child_fail(report_w, errno);
  if (plan.pre_exec) {
    if (int err = (*plan.pre_exec)(); err != 0) child_fail(report_w, err);
  }
  ::syscall(SYS_close_range, plan.pass_fd >= 0 ? 4u : 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  if (plan.candidates->empty()) {
    ::execve(plan.exe, plan.argv, plan.envp);
    child_fail(report_w, errno);
  }
  child_fail(report_w, exec_first_found(*plan.candidates, plan.argv, plan.envp));
}

// A child that shares the parent's memory until it execs, as posix_spawn's
// does: a fork of this process copies its page tables and makes every page it
// then writes a copy, which costs milliseconds where making processes is dear.
// Where a hook of the caller's runs in the child, or the code is instrumented
// by a sanitizer whose bookkeeping lives in that shared memory, the child gets
// a copy of the memory instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kChildMayShareMemory = false;
#else
constexpr bool kChildMayShareMemory = true;
#endif

int run_shared_memory_child(void* plan) { become_program(*static_cast<const ChildPlan*>(plan)); }

Result<pid_t> start_child(const ChildPlan& plan) {
  const bool share = kChildMayShareMemory && plan.pre_exec == nullptr;
  constexpr size_t kChildStack = 256 * 1024;
  void* stack = nullptr;
  if (share) {
    stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return fail(last_os_error());
  }
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid;
  if (share) {
    // The parent waits until the child has exec'd or exited.
    pid = ::clone(run_shared_memory_child, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                  const_cast<ChildPlan*>(&plan));
  } else {
    pid = ::fork();
    if (pid == 0) become_program(plan);
  }
  int start_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (share) ::munmap(stack, kChildStack);
  if (pid < 0) return fail(os_error(start_errno));
  return pid;
}

}  // namespace

std::string ExitStatus::to_string() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) return fmt::format("signal: {} ({})", *signal, signal_name(*signal));
  return "unknown status";
}

void set_other_ids_environment(std::optional<std::vector<std::pair<std::string, std::string>>> env) {
  std::lock_guard lock(other_ids_env_mutex());
  other_ids_env() = std::move(env);
}

void set_every_child_users(bool every) { every_child_users() = every; }

bool is_spawned_child(pid_t pid) {
  std::lock_guard lock(spawned_mutex());
  return spawned_pids().contains(pid);
}

std::optional<std::string> find_in_path(const std::string& program, const std::string& path_list) {
  for (auto& candidate : path_candidates(program, path_list)) {
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return std::move(candidate);
    }
  }
  return std::nullopt;
}

bool run_as_user(Command& cmd, const std::optional<UserIds>& ids) {
  if (::geteuid() != 0) return true;
  if (!ids || ids->uid == 0) return false;
  cmd.user = ids;
  return true;
}

Result<Child> spawn_process(const Command& cmd) {
  const bool every = every_child_users();
  const bool others = cmd.user.has_value() || cmd.user_in_pre_exec || every;
  std::vector<std::string> env = child_environment(cmd, others);
  std::string exe = cmd.program;
  if (exe.empty()) return fail(os_error(ENOENT));
  if (cmd.pass_fd >= 0 && cmd.pass_fd < 3) return fail(os_error(EBADF));
  // A child that takes other ids looks for its program itself, after taking
  // them: root never looks into a directory along the path with its own rights.
  std::vector<std::string> candidates;
  if (exe.find('/') != std::string::npos) {
    candidates.push_back(exe);
  } else {
    // The program's own tools, run as the user, are where the program's PATH
    // finds them; the user's login PATH may lack them.
    const char* own_path = std::getenv("PATH");
    const bool path_given =
        std::any_of(cmd.env.begin(), cmd.env.end(), [](const auto& kv) { return kv.first == "PATH" && kv.second; });
    const bool own_tools =
        (cmd.user || every) && !cmd.search_child_path && !path_given && own_path != nullptr;
    const std::string path_list = own_tools ? std::string(own_path) : path_of(env);
    if (cmd.user) {
      candidates = path_candidates(exe, path_list);
    } else {
      auto found = find_in_path(exe, path_list);
      if (!found) return fail(os_error(ENOENT));
      exe = *found;
    }
  }

  // Everything the child touches is prepared before fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);

  UniqueFd in_child, in_parent, out_child, out_parent, err_child, err_parent, null_fd;
  auto open_null = [&]() -> Result<void> {
    if (!null_fd) {
      null_fd = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!null_fd) return fail(last_os_error());
    }
    return {};
  };
  auto setup = [&](Stdio mode, bool child_reads, UniqueFd& child_end,
                   UniqueFd& parent_end) -> Result<void> {
    if (mode == Stdio::Pipe) {
      auto p = make_pipe();
      if (!p) return fail(p.error());
      if (child_reads) {
        child_end = std::move(p->first);
        parent_end = std::move(p->second);
      } else {
        child_end = std::move(p->second);
        parent_end = std::move(p->first);
      }
    } else if (mode == Stdio::Null) {
      if (auto r = open_null(); !r) return r;
    }
    return {};
  };
  if (auto r = setup(cmd.in, true, in_child, in_parent); !r) return fail(r.error());
  if (auto r = setup(cmd.out, false, out_child, out_parent); !r) return fail(r.error());
  if (auto r = setup(cmd.err, false, err_child, err_parent); !r) return fail(r.error());
  auto target_fd = [&](Stdio mode, int std_fd, const UniqueFd& child_end) {
    switch (mode) {
      case Stdio::Pipe: return child_end.get();
      case Stdio::Null: return null_fd.get();
      case Stdio::Stderr: return STDERR_FILENO;
      case Stdio::Inherit: break;
    }
    return std_fd;
  };
  int fd_in = target_fd(cmd.in, STDIN_FILENO, in_child);
  int fd_out = target_fd(cmd.out, STDOUT_FILENO, out_child);
  int fd_err = target_fd(cmd.err, STDERR_FILENO, err_child);
  // A process of another user's could read what is typed on the program's
  // terminal through a descriptor of it (the user may take one from any
  // process of theirs), or write to it as the program.
  for (int* fd : {&fd_in, &fd_out, &fd_err}) {
    if (!others || !::isatty(*fd)) continue;
    if (auto r = open_null(); !r) return fail(r.error());
    *fd = null_fd.get();
  }
  const bool new_session = cmd.new_session || others;
  const char* cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr;

  // Held from before the child exists until it is counted, so that no walk of
  // the program's children takes it for an orphan.
  std::unique_lock spawned_lock(spawned_mutex());
  pid_t pid;
  if (!cmd.pre_exec && !cmd.user && cmd.cgroup_fd < 0 && cmd.memory_cgroup_fd < 0) {
    int fds[3] = {fd_in, fd_out, fd_err};
    auto spawned = spawn_sharing_memory(exe.c_str(), argv.data(), envp.data(), fds, cmd.pass_fd,
                                        cmd.new_process_group, new_session, cwd);
    if (!spawned) return fail(spawned.error());
    pid = *spawned;
  } else {
    auto report = make_pipe();
    if (!report) return fail(report.error());
    const ChildPlan plan{.fds = {fd_in, fd_out, fd_err},
                         .pass_fd = cmd.pass_fd,
                         .new_process_group = cmd.new_process_group,
                         .new_session = new_session,
                         .cgroup_fds = {cmd.cgroup_fd, cmd.memory_cgroup_fd},
                         .user = cmd.user ? &*cmd.user : nullptr,
                         .cwd = cwd,
                         .pre_exec = cmd.pre_exec ? &cmd.pre_exec : nullptr,
                         .exe = exe.c_str(),
                         .candidates = &candidates,
                         .argv = argv.data(),
                         .envp = envp.data(),
                         .report_fd = report->second.get()};
    auto started = start_child(plan);
    if (!started) return fail(started.error());
    pid = *started;

    // Parent.
    report->second.reset();
    int err = 0;
    ssize_t n;
    do {
      n = ::read(report->first.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n == sizeof err) {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return fail(os_error(err));
    }
  }

  Child child;
  child.pid_ = pid;
  // The child has not been reaped, so its pid cannot have been reused yet.
  child.pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!child.pidfd_) {
    int e = errno;
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    return fail(os_error(e));
  }
  ::fcntl(child.pidfd_.get(), F_SETFD, FD_CLOEXEC);
  spawned_pids().insert(pid);
  spawned_lock.unlock();
  child.stdin_ = std::move(in_parent);
  child.stdout_ = std::move(out_parent);
  child.stderr_ = std::move(err_parent);
  return child;
}

Result<std::optional<ExitStatus>> Child::reap(int flags) {
  if (status_) return status_;
  if (!pidfd_) return fail("child has no process");
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                 WEXITED | flags) == 0)
      break;
    if (errno == EINTR) continue;
    return fail(os_error(errno));
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  status_ = status_from_siginfo(info);
  {
    std::lock_guard lock(spawned_mutex());
    spawned_pids().erase(pid_);
  }
  return status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() { return reap(WNOHANG); }

Result<ExitStatus> Child::wait_blocking() {
  auto r = reap(0);
  if (!r) return fail(r.error());
  return **r;
}

// A pidfd of its own for an asynchronous wait: Asio makes every descriptor it
// watches non-blocking, and on a duplicate of the child's pidfd the flag would
// be shared, so that the blocking waitid of `wait_blocking` failed with EAGAIN
// at once instead of waiting. Called only while the child is unreaped, so the
// pid is still the child's.
Result<UniqueFd> Child::watch_pidfd() const {
  if (!pidfd_) return fail("child has no process");
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (!fd) return fail(last_os_error());
  return fd;
}

awaitable<Result<ExitStatus>> Child::wait() {
  if (status_) co_return *status_;
  auto pidfd = watch_pidfd();
  if (!pidfd) co_return fail(std::move(pidfd).error());
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, pidfd->release());
  for (;;) {
    auto r = reap(WNOHANG);
    if (!r) co_return fail(r.error());
    if (*r) co_return **r;
    auto [ec] = co_await sd.async_wait(asio::posix::stream_descriptor::wait_read, use_tuple);
    if (ec) co_return fail(os_error(ec));
  }
}

awaitable<Result<void>> Child::wait_exited() {
  if (status_) co_return Result<void>{};
  auto pidfd = watch_pidfd();
  if (!pidfd) co_return fail(std::move(pidfd).error());
  auto ended = wait_process_end(std::move(*pidfd));
  co_return co_await std::move(ended);
}

awaitable<Result<void>> wait_process_end(UniqueFd pidfd) {
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, pidfd.release());
  for (;;) {
    auto [ec] = co_await sd.async_wait(asio::posix::stream_descriptor::wait_read, use_tuple);
    if (ec) co_return fail(os_error(ec));
    // The reactor may report readiness that is not there: a late report for a
    // descriptor just closed, whose place in the reactor this one took. Only
    // the pidfd itself says that its process has ended.
    pollfd ended{sd.native_handle(), POLLIN, 0};
    int n;
    do {
      n = ::poll(&ended, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) co_return fail(last_os_error());
    if (n > 0) co_return Result<void>{};
  }
}

Result<void> Child::kill(int sig) {
  if (status_ || !pidfd_) return {};
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0) {
    if (errno == ESRCH) return {};
    return fail(os_error(errno));
  }
  return {};
}

Result<void> Child::kill_group(int sig) {
  if (pid_ <= 0) return fail("child has no process");
  if (::kill(-pid_, sig) != 0) return fail(os_error(errno));
  return {};
}

namespace {

awaitable<Result<std::string>> read_to_end(UniqueFd fd) {
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd.release());
  std::string data;
  char buf[65536];
  for (;;) {
    auto [ec, n] = co_await sd.async_read_some(asio::buffer(buf), use_tuple);
    data.append(buf, n);
    if (ec == asio::error::eof) break;
    if (ec) co_return fail(os_error(ec));
  }
  co_return data;
}

}  // namespace

awaitable<Result<Output>> run_output(Command cmd) {
  using namespace asio::experimental::awaitable_operators;
  cmd.out = Stdio::Pipe;
  cmd.err = Stdio::Pipe;
  if (cmd.in == Stdio::Inherit) cmd.in = Stdio::Null;
  auto child = spawn_process(cmd);
  if (!child) co_return fail(child.error());
  auto both = on_one_strand(read_to_end(std::move(child->stdout_pipe())) &&
                            read_to_end(std::move(child->stderr_pipe())));
  auto [out, err] = co_await std::move(both);
  auto status = co_await child->wait();
  if (!status) co_return fail(status.error());
  if (!out) co_return fail(out.error());
  if (!err) co_return fail(err.error());
  co_return Output{*status, std::move(*out), std::move(*err)};
}

Result<bool> read_pipes_to_end(int out_fd, int err_fd, std::string& out, std::string& err,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 0;
  for (auto& p : fds) {
    if (p.fd >= 0) ++open_count;
  }
  char buf[65536];
  while (open_count > 0) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout_ms = static_cast<int>(left.count());
    }
    if (::poll(fds, 2, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return true;
}

Result<Output> run_output_blocking(Command cmd) {
  cmd.out = Stdio::Pipe;
  cmd.err = Stdio::Pipe;
  if (cmd.in == Stdio::Inherit) cmd.in = Stdio::Null;
  auto child = spawn_process(cmd);
  if (!child) return fail(child.error());
  return collect_output_blocking(*child);
}

Result<Output> collect_output_blocking(Child& child) {
  Output result;
  UniqueFd out_fd = std::move(child.stdout_pipe());
  UniqueFd err_fd = std::move(child.stderr_pipe());
  auto read = read_pipes_to_end(out_fd.get(), err_fd.get(), result.out, result.err, std::nullopt);
  if (!read) return fail(read.error());
  auto status = child.wait_blocking();
  if (!status) return fail(status.error());
  result.status = *status;
  return result;
}

}  // namespace retort
