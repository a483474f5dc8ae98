// Program entry: ignores SIGPIPE, makes the runtime and runs the main task on it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "runtime.hpp"
#include "std_streams.hpp"

namespace retort {

// The main task: parses the command line and dispatches the chosen command.
awaitable<void> async_main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  print_stderr_line("retort-core: no command is available yet");
  std::_Exit(1);
  co_return;
}

}  // namespace retort

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  retort::reopen_closed_standard_fds();
  try {
    retort::Runtime runtime;
    runtime.block_on(retort::async_main(argc, argv));
    runtime.shutdown();
  } catch (const std::exception& e) {
    retort::print_stderr_line(fmt::format("[retort-core] internal error: {}", e.what()));
    std::_Exit(101);
  }
  return 0;
}
