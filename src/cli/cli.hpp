// The command line of retort-core: `run`, `session` and `sandbox-smoke-test`.
//
// `parse_cli_args` is the whole decision and touches nothing: it gives the
// decoded `Cli`, or the outcome that ends the program instead (what to print
// where, and exit code 2 for every command-line error, 0 for help).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/outcome.hpp"
#include "cli/run_args.hpp"
#include "cli/session_cli.hpp"

namespace retort {

// The words that followed `sandbox-smoke-test`, unchanged; the smoke test reads
// its own flags out of them.
struct SandboxSmokeTestArgs {
  std::vector<std::string> args;

  bool operator==(const SandboxSmokeTestArgs&) const = default;
};

using CliCommand = std::variant<RunArgs, SessionArgs, SandboxSmokeTestArgs>;

struct Cli {
  CliCommand command;
};

// Builds the definition of the whole command line into `app`.
void cli_command(CLI::App& app);

// `argv` is the process's argument list, the program name first.
std::variant<Cli, Outcome> parse_cli_args(const std::vector<std::string>& argv);

// Overwrites, in the process's own argument memory, every value given to
// `--spec`: it holds the run's secrets, and any local user can read a process's
// arguments (/proc/<pid>/cmdline, `ps`) for as long as it runs.
void hide_spec_arguments(int argc, char** argv);

}  // namespace retort
