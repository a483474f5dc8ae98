/*
 * Runs retort-core as a child with all three streams piped. binary_command builds the Command:
 * which binary, environment, directory, a new process group when any reply needs one, and a
 * pre-exec hook that runs in_child and then drops to the requested ids. run_binary spawns it,
 * writes stdin_text, plays the scripted replies against standard output, then drains both pipes.
 * One deadline covers all of it, and the child is killed with SIGKILL when the deadline passes.
 */
#include "run_binary.hpp"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "base/process.hpp"
#include "test_paths.hpp"

namespace retort::testing {
namespace {

// Reads standard output until every reply has been written, or the output ends
// or the deadline passes first (false). Standard error is left to the pipe
// buffer meanwhile, which holds more than these programs write before a reply.
Result<bool> write_replies(const BinaryOptions& options, pid_t pid, UniqueFd& in, int out_fd, BinaryRun& result,
                           std::chrono::steady_clock::time_point deadline) {
  // Each search resumes after the previous match, so two replies waiting for the same text need it
  // printed twice.
  size_t searched_from = 0;
  for (const auto& reply : options.replies) {
    for (;;) {
      auto found = result.out.find(reply.after, searched_from);
      if (found != std::string::npos) {
        searched_from = found + reply.after.size();
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0) {
        if (errno == EINTR) continue;
        return fail(last_os_error());
      }
      char buf[65536];
      ssize_t n = ::read(out_fd, buf, sizeof buf);
      // End of output returns true with later replies unwritten; run_binary then reads the pipes
      // to their end.
      if (n == 0) return true;
      if (n > 0) result.out.append(buf, static_cast<size_t>(n));
    }
    (void)write_all(in.get(), reply.text);
    // A negative pid signals the whole process group, which binary_command made new whenever any
    // reply has to_group.
    if (reply.signal != 0) ::kill(reply.to_group ? -pid : pid, reply.signal);
  }
  return true;
}

}  // namespace

Command binary_command(const std::vector<std::string>& args, const BinaryOptions& options) {
  Command cmd(options.uid ? binary_path_for_others() : binary_path(), args);
  cmd.env = options.env;
  cmd.cwd = options.cwd;
  cmd.in = Stdio::Pipe;
  cmd.out = Stdio::Pipe;
  cmd.err = Stdio::Pipe;
  for (const auto& reply : options.replies) cmd.new_process_group = cmd.new_process_group || reply.to_group;
  if (options.uid || options.gid || options.in_child) {
    cmd.pre_exec = [uid = options.uid, gid = options.gid, in_child = options.in_child]() -> int {
      if (in_child) {
        if (int err = in_child(); err != 0) return err;
      }
      if (!uid && !gid) return 0;
      // setgroups comes first, then setgid, then setuid: once setuid has dropped root, the group
      // ids could no longer be changed.
      if (::setgroups(0, nullptr) != 0) return errno;
      if (gid && ::setgid(*gid) != 0) return errno;
      if (uid && ::setuid(*uid) != 0) return errno;
      return 0;
    };
  }
  return cmd;
}

BinaryRun run_binary(const std::vector<std::string>& args, const BinaryOptions& options) {
  Command cmd = binary_command(args, options);
  BinaryRun result;
  auto child = spawn_process(cmd);
  if (!child) {
    result.err = "spawn failed: " + child.error().chain_text();
    return result;
  }
  UniqueFd in = std::move(child->stdin_pipe());
  (void)write_all(in.get(), options.stdin_text);
  // Standard input closes right after stdin_text unless it is to stay open or replies still need
  // it, so a program reading to end of input can go on.
  if (!options.keep_stdin_open && options.replies.empty()) in.reset();

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  Result<bool> finished = true;
  if (!options.replies.empty()) {
    finished = write_replies(options, child->pid(), in, child->stdout_pipe().get(), result, deadline);
    if (!options.keep_stdin_open) in.reset();
    if (options.close_stdout_after_replies) child->stdout_pipe().reset();
  }
  if (finished.ok() && *finished && options.while_output_stalled) options.while_output_stalled(child->pid());
  if (finished.ok() && *finished) {
    finished = read_pipes_to_end(child->stdout_pipe().get(), child->stderr_pipe().get(), result.out, result.err,
                                 deadline);
  }
  // A read error or a passed deadline in either phase kills the child and appends a note to err;
  // the wait below still reaps it.
  if (!finished.ok() || !*finished) {
    (void)child->kill(SIGKILL);
    result.err += "\n[run_binary] timed out";
  }
  // When the wait fails, code and signal both stay empty.
  auto status = child->wait_blocking();
  if (status) {
    result.code = status->code;
    result.signal = status->signal;
  }
  return result;
}

}  // namespace retort::testing
