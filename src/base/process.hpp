// Child processes: spawned with their arguments one by one (never through a
// shell), reaped through a pidfd so no other child's reaping can race with it.
//
// In the child, every signal disposition is back to its default and the signal
// mask is empty (the program itself ignores SIGPIPE; its children must not
// inherit that), and every descriptor but the three standard ones is closed at exec.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "base/user_ids.hpp"

namespace retort {

using asio::awaitable;

enum class Stdio {
  Inherit,  // the program's own stream
  Null,     // the null device
  Pipe,     // a pipe whose other end the parent gets
  Stderr,   // the program's standard error (for a child's standard output)
};

struct Command {
  // Looked up in the PATH of the child's environment when it holds no "/".
  std::string program;
  std::vector<std::string> args;
  // Applied over the program's environment in order; nullopt removes a variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool clear_env = false;
  std::optional<std::string> cwd;
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // Puts the child in a new process group whose id is its pid.
  bool new_process_group = false;
  // Puts the child in a session of its own, with no controlling terminal, so
  // that it can neither push input into the terminal of whoever started the
  // program nor take its job-control signals; its process group id is its pid,
  // as with `new_process_group`. A child that takes other ids (`user`) always
  // gets one, and none of the program's standard streams that is a terminal:
  // those are the null device for it.
  bool new_session = false;
  // Runs the child with these ids and groups, taken for good after its streams
  // and process group are set up and before it enters its working directory or
  // looks for its program, so both are resolved with the user's rights. Needs root.
  std::optional<UserIds> user;
  // The child takes another user's ids itself, in `pre_exec` (where it must
  // do more as root first): it is set up as a child with `user` is, in a
  // session of its own, without the program's terminal and with the
  // environment for other ids.
  bool user_in_pre_exec = false;
  // Where a `user` child's bare program name is looked for: the PATH of the
  // child's environment when `env` sets one or this is set (the agent's, the
  // user's to choose), else the program's own PATH, which root chose, for the
  // program's own tools (git, mkfs.ext4) that the user's login PATH may lack.
  bool search_child_path = false;
  // An open descriptor the child gets as its descriptor 3, for programs given
  // "/proc/self/fd/3" in place of a path; -1 for none.
  int pass_fd = -1;
  // A cgroup v2 directory the child joins before anything else, so that all it
  // starts is born there; -1 for none.
  int cgroup_fd = -1;
  // A cgroup v1 memory directory the child joins too, beside `cgroup_fd`: a
  // process is in one cgroup of each hierarchy; -1 for none.
  int memory_cgroup_fd = -1;
  // Runs in the child between fork and exec, after the streams are set up. It may
  // only make async-signal-safe calls. Returns 0, or an errno that fails the spawn.
  // Without it (and without `user`) the child is started without fork's copy of
  // the address space.
  std::function<int()> pre_exec;

  Command() = default;
  Command(std::string prog, std::vector<std::string> arguments = {})
      : program(std::move(prog)), args(std::move(arguments)) {}
  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& set_env(std::string key, std::string value) {
    env.emplace_back(std::move(key), std::move(value));
    return *this;
  }
};

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code && *code == 0; }
  // "exit status: N" or "signal: N (SIGNAME)".
  std::string to_string() const;
};

class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  // A child never reaped is left running; it is not killed.
  ~Child() = default;

  pid_t pid() const { return pid_; }
  // The parent's ends of piped streams; invalid when that stream is not a pipe.
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Waits for the child to end and reaps it; later calls return the same status.
  awaitable<Result<ExitStatus>> wait();
  // Waits for the child to end without reaping it: until it is reaped, its pid,
  // and so a process group named after it, cannot be taken by another process.
  awaitable<Result<void>> wait_exited();
  Result<ExitStatus> wait_blocking();
  // The status when the child has ended (and reaps it), else nullopt.
  Result<std::optional<ExitStatus>> try_wait();

  // Sends `sig` to the child itself; does nothing once it has been reaped.
  Result<void> kill(int sig);
  // Sends `sig` to the process group whose id is the child's pid.
  Result<void> kill_group(int sig);

 private:
  friend Result<Child> spawn_process(const Command& cmd);

  Result<std::optional<ExitStatus>> reap(int flags);
  Result<UniqueFd> watch_pidfd() const;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  std::optional<ExitStatus> status_;
};

// Waits until the process that `pidfd` refers to has ended, without reaping
// it; the pidfd is watched by this wait alone.
awaitable<Result<void>> wait_process_end(UniqueFd pidfd);

// The environment that a child taking other ids (`Command::user`,
// `Command::user_in_pre_exec`) starts from in place of the program's own,
// before `Command::env` is applied; nullopt, the default, gives it the
// program's. A root program acting for a user sets it, so that nothing of
// root's environment reaches that user's processes. Set it before any child
// is started.
void set_other_ids_environment(std::optional<std::vector<std::pair<std::string, std::string>>> env);

// For a program that gave up root for good to act for a user (the session
// verbs under sudo): everything it starts is then that user's, so every child
// is set up as one that takes other ids is, in a session of its own, without
// the program's terminal and from the environment above, and its bare program
// name is still looked for on the program's own PATH. Set it before any child
// is started.
void set_every_child_users(bool every);

// Starts `cmd`. The error of a failed start is the operating-system error text
// ("No such file or directory (os error 2)" for a missing program).
Result<Child> spawn_process(const Command& cmd);

// For a root process, makes `cmd`'s child take `ids` (all of them, groups
// included) before it does anything else; false when `ids` is absent or names
// root, and the caller must not run the command then. A process that is not
// root runs it with its own ids.
bool run_as_user(Command& cmd, const std::optional<UserIds>& ids);

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs `cmd` to its end with standard output and standard error captured (the
// modes of `cmd.out` and `cmd.err` are replaced by pipes; standard input is the
// null device unless `cmd.in` says otherwise).
awaitable<Result<Output>> run_output(Command cmd);
Result<Output> run_output_blocking(Command cmd);

// Reads two pipes (either may be -1) until both reach end of file, appending
// to `out` and `err`. False when `deadline` passed first.
Result<bool> read_pipes_to_end(int out_fd, int err_fd, std::string& out, std::string& err,
                               std::optional<std::chrono::steady_clock::time_point> deadline);
// Reads `child`'s piped standard output and error (those that are pipes) to
// their end, then waits for it. Blocks the calling thread.
Result<Output> collect_output_blocking(Child& child);

// Whether `pid` is a child that `spawn_process` started and that has not been
// reaped: a child of the program that is not one is an orphan it adopted.
bool is_spawned_child(pid_t pid);

// Full path of `program` on `path_list` (a PATH value), or nullopt.
std::optional<std::string> find_in_path(const std::string& program, const std::string& path_list);

}  // namespace retort
