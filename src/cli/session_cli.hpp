// The `session` command: its arguments, their decoding, and the verbs.
//
// `session_args_command` completes the `session` subcommand definition with its
// option and verbs; `session_command_from_matches` decodes the parsed result into
// `SessionArgs`. Each verb gives its outcome: its result line or its failure
// line, and the exit code. Verbs run in the main task.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/cli_matches.hpp"
#include "core/branch_pool.hpp"
#include "cli/outcome.hpp"

namespace retort {

struct OpenArgs {
  std::filesystem::path host_repo;
  std::vector<std::string> mirror;
  std::optional<std::string> label;

  bool operator==(const OpenArgs&) const = default;
};
struct AttachArgs {
  std::string id;

  bool operator==(const AttachArgs&) const = default;
};
struct ListArgs {
  bool all = false;
  bool with_tombstones = false;

  bool operator==(const ListArgs&) const = default;
};
struct ShowArgs {
  std::string id;

  bool operator==(const ShowArgs&) const = default;
};
struct CloseArgs {
  std::string id;
  std::vector<PairSpec> pair;

  bool operator==(const CloseArgs&) const = default;
};
struct DiscardArgs {
  std::string id;

  bool operator==(const DiscardArgs&) const = default;
};
struct LabelArgs {
  std::string id;
  std::string label;

  bool operator==(const LabelArgs&) const = default;
};
struct PurgeArgs {
  std::string id;

  bool operator==(const PurgeArgs&) const = default;
};

using SessionCommand =
    std::variant<OpenArgs, AttachArgs, ListArgs, ShowArgs, CloseArgs, DiscardArgs, LabelArgs, PurgeArgs>;

struct SessionArgs {
  std::optional<std::string> as_user;
  SessionCommand command;

  bool operator==(const SessionArgs&) const = default;
};

// Adds `--as-user` and the verbs to the `session` subcommand.
CLI::App& session_args_command(CLI::App& session);

// Decodes the parsed `session` subcommand.
Result<SessionArgs, CliError> session_command_from_matches(const CLI::App& session);

// Parses one raw `--pair` value; the error is the message shown with the value.
Result<PairSpec, std::string> parse_pair(const std::string& raw);

// The verbs. Each gives one line (its JSON result for standard output, or its
// failure for standard error) and the exit code.
awaitable<Outcome> session_open_cmd(OpenArgs args);
Outcome session_attach_cmd(const std::string& id);
Outcome session_list_cmd(bool all, bool with_tombstones);
Outcome session_show_cmd(const std::string& id);
awaitable<Outcome> session_close_cmd(CloseArgs args);
Outcome session_discard_cmd(const std::string& id);
Outcome session_label_cmd(const std::string& id, const std::string& label);
Outcome session_purge_cmd(const std::string& id);

}  // namespace retort
