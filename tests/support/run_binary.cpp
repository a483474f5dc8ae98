#include "run_binary.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "process.hpp"
#include "test_paths.hpp"

namespace retort::testing {

BinaryRun run_binary(const std::vector<std::string>& args, const BinaryOptions& options) {
  Command cmd(binary_path(), args);
  cmd.env = options.env;
  cmd.cwd = options.cwd;
  cmd.in = Stdio::Pipe;
  cmd.out = Stdio::Pipe;
  cmd.err = Stdio::Pipe;
  BinaryRun result;
  auto child = spawn_process(cmd);
  if (!child) {
    result.err = "spawn failed: " + child.error().chain_text();
    return result;
  }
  UniqueFd in = std::move(child->stdin_pipe());
  (void)write_all(in.get(), options.stdin_text);
  if (!options.keep_stdin_open) in.reset();

  pollfd fds[2] = {{child->stdout_pipe().get(), POLLIN, 0}, {child->stderr_pipe().get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      (void)child->kill(SIGKILL);
      result.err += "\n[run_binary] timed out";
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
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
  auto status = child->wait_blocking();
  if (status) {
    result.code = status->code;
    result.signal = status->signal;
  }
  return result;
}

}  // namespace retort::testing
