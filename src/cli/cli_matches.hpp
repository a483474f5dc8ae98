// Reading decoded values out of a parsed CLI11 command, shared by the top-level
// command line and the `session` command line.
//
// The parser checks the definition first; these readers check once more while
// decoding, so a definition and a decoder that disagree give a command-line
// error (exit code 2) instead of a crash or a silently missing value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

// CLI11 stays in the .cpp files that define and read the command line: it
// costs each includer seconds of compile time.
namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace retort {

enum class CliErrorKind { MissingSubcommand, InvalidSubcommand, MissingRequiredArgument, InvalidValue, InvalidUtf8 };

struct CliError {
  CliErrorKind kind;
  std::string message;
};

// The message of a text value that is not valid UTF-8 (its bytes are not echoed).
inline constexpr const char* kInvalidUtf8Message = "invalid UTF-8 was detected in the value";

CliError missing_subcommand();
CliError unrecognized_subcommand(const std::string& name);
CliError missing_argument(const std::string& id);

// Definitions. Every argument here is named by its id: long options are
// `--<id in kebab-case>` with the id in capitals as value name, positionals are
// named by the id itself. None repeats unless it is a list; a text value must be
// valid UTF-8 while a path value passes unchanged.
enum class ValueKind { Text, Path };
CLI::Option* add_value_option(CLI::App& app, const std::string& id, ValueKind kind, bool required = false);
// Each occurrence adds one value.
CLI::Option* add_list_option(CLI::App& app, const std::string& id, bool required = false);
// Takes no value ("--flag=yes" is refused).
CLI::Option* add_flag_option(CLI::App& app, const std::string& id);
CLI::Option* add_positional(CLI::App& app, const std::string& id, ValueKind kind);
// Optional; takes one or more words, each a text value.
CLI::Option* add_positional_list(CLI::App& app, const std::string& id);

// Values of one parsed command, looked up by argument id: a long option
// `--<id in kebab-case>` or a positional named `<id>`.
class ArgMatches {
 public:
  explicit ArgMatches(const CLI::App& app) : app_(app) {}

  Result<std::string, CliError> required(const std::string& id) const;
  std::optional<std::string> optional(const std::string& id) const;
  std::vector<std::string> list(const std::string& id) const;
  bool flag(const std::string& id) const;

  // The one subcommand chosen under this command, if any.
  const CLI::App* chosen_subcommand() const;

 private:
  const CLI::Option* find(const std::string& id) const;
  const CLI::App& app_;
};

}  // namespace retort
