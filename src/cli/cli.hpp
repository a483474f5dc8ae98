// The command line of retort-core: `run`, `session` and `sandbox-smoke-test`.
//
// `parse_cli_args` is the whole decision and touches nothing: it gives the
// decoded `Cli`, or what to print where and the exit code (2 for every
// command-line error, 0 for help). `parse_cli` is the process-ending wrapper
// that the main task calls first of all.
#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/session_cli.hpp"

namespace retort {

struct RunArgs {
  std::string spec;  // valid UTF-8
  std::optional<std::filesystem::path> kernel;
  std::optional<std::filesystem::path> rootfs;
  std::optional<std::filesystem::path> firecracker;
  std::optional<std::string> session;
  bool manage_firewall = false;
  std::optional<std::string> as_user;

  bool operator==(const RunArgs&) const = default;
};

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

enum class CliStream { Stdout, Stderr };

// A command line that ends the process instead of running a command.
struct CliExit {
  int code;
  CliStream stream;
  std::string text;  // ends with a newline
};

// Builds the definition of the whole command line into `app`.
void cli_command(CLI::App& app);

// `argv` is the process's argument list, the program name first.
std::variant<Cli, CliExit> parse_cli_args(const std::vector<std::string>& argv);

// Parses the process arguments; prints and ends the process on a command-line
// error (exit code 2) or a help request (exit code 0).
Cli parse_cli(int argc, char** argv);

// Overwrites, in the process's own argument memory, every value given to
// `--spec`: it holds the run's secrets, and any local user can read a process's
// arguments (/proc/<pid>/cmdline, `ps`) for as long as it runs.
void hide_spec_arguments(int argc, char** argv);

}  // namespace retort
