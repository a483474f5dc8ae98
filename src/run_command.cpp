/*
 * Prints on standard error that the run command is not available yet, then ends the process with
 * exit code 1.
 */
#include "run_command.hpp"

#include "std_streams.hpp"

namespace retort {

awaitable<void> run_cmd(RunArgs) {
  print_stderr_line("[retort-core] the run command is not available yet");
  exit_process(1);
  co_return;
}

}  // namespace retort
