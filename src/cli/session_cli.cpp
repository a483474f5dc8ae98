#include "cli/session_cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace retort {

namespace {

// Adds one verb with its single required `id` positional.
CLI::App* add_id_verb(CLI::App& session, const std::string& name) {
  CLI::App* verb = session.add_subcommand(name);
  add_positional(*verb, "id", ValueKind::Text);
  return verb;
}

}  // namespace

CLI::App& session_args_command(CLI::App& session) {
  session.require_subcommand(1);
  add_value_option(session, "as_user", ValueKind::Text);

  CLI::App* open = session.add_subcommand("open");
  add_positional(*open, "host_repo", ValueKind::Path);
  add_list_option(*open, "mirror");
  add_value_option(*open, "label", ValueKind::Text);

  add_id_verb(session, "attach");

  CLI::App* list = session.add_subcommand("list");
  add_flag_option(*list, "all");
  add_flag_option(*list, "with_tombstones");

  add_id_verb(session, "show");

  CLI::App* close = add_id_verb(session, "close");
  add_list_option(*close, "pair", /*required=*/true)->check(CLI::Validator(
      [](const std::string& value) {
        auto pair = parse_pair(value);
        if (pair) return std::string();
        // An ill-formed value is not echoed back.
        if (!is_valid_utf8(value)) return pair.error();
        return fmt::format("invalid value '{}': {}", value, pair.error());
      },
      "", "PAIR"));

  add_id_verb(session, "discard");

  CLI::App* label = add_id_verb(session, "label");
  add_positional(*label, "label", ValueKind::Text);

  add_id_verb(session, "purge");
  return session;
}

Result<PairSpec, std::string> parse_pair(const std::string& raw) {
  auto refuse = [](const char* message) { return Unexpected<std::string>{message}; };
  if (!is_valid_utf8(raw)) return refuse(kInvalidUtf8Message);
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (parts.size() < 2) {
    auto colon = raw.find(':', start);
    if (colon == std::string::npos) break;
    parts.push_back(raw.substr(start, colon - start));
    start = colon + 1;
  }
  parts.push_back(raw.substr(start));

  if (parts.size() == 1) return refuse("expected pool:host[:force]");
  if (parts[0].empty() || parts[1].empty()) return refuse("pool and host refs must be non-empty");
  if (parts.size() == 3 && parts[2] != "force") {
    return refuse("third component must be the literal 'force'");
  }
  return PairSpec{parts[0], parts[1], parts.size() == 3};
}

Result<SessionArgs, CliError> session_command_from_matches(const CLI::App& session) {
  ArgMatches matches(session);
  SessionArgs args;
  args.as_user = matches.optional("as_user");

  const CLI::App* verb = matches.chosen_subcommand();
  if (verb == nullptr) return fail(missing_subcommand());
  ArgMatches m(*verb);
  const std::string& name = verb->get_name();

  static const std::vector<std::string> kVerbs = {"open",  "attach",  "list",  "show",
                                                 "close", "discard", "label", "purge"};
  if (std::find(kVerbs.begin(), kVerbs.end(), name) == kVerbs.end()) return fail(unrecognized_subcommand(name));

  if (name == "open") {
    auto host_repo = m.required("host_repo");
    if (!host_repo) return fail(host_repo.error());
    args.command = OpenArgs{std::filesystem::path(*host_repo), m.list("mirror"), m.optional("label")};
  } else if (name == "list") {
    args.command = ListArgs{m.flag("all"), m.flag("with_tombstones")};
  } else {
    // Every other verb names a session first.
    auto given = m.required("id");
    if (!given) return fail(given.error());
    if (name == "attach") {
      args.command = AttachArgs{*given};
    } else if (name == "show") {
      args.command = ShowArgs{*given};
    } else if (name == "close") {
      CloseArgs close{*given, {}};
      auto raw = m.list("pair");
      if (raw.empty()) return fail(missing_argument("pair"));
      for (const auto& value : raw) {
        auto pair = parse_pair(value);
        if (!pair) return fail(CliError{CliErrorKind::InvalidValue, pair.error()});
        close.pair.push_back(*pair);
      }
      args.command = std::move(close);
    } else if (name == "discard") {
      args.command = DiscardArgs{*given};
    } else if (name == "label") {
      auto label = m.required("label");
      if (!label) return fail(label.error());
      args.command = LabelArgs{*given, *label};
    } else {
      args.command = PurgeArgs{*given};
    }
  }
  return args;
}

}  // namespace retort
