#include "run_binary.hpp"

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

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  auto finished = read_pipes_to_end(child->stdout_pipe().get(), child->stderr_pipe().get(), result.out,
                                    result.err, deadline);
  if (!finished.ok() || !*finished) {
    (void)child->kill(SIGKILL);
    result.err += "\n[run_binary] timed out";
  }
  auto status = child->wait_blocking();
  if (status) {
    result.code = status->code;
    result.signal = status->signal;
  }
  return result;
}

}  // namespace retort::testing
