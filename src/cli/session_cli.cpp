/*
 * Defines the `session` subcommand's option and verbs on a CLI11 app and turns a finished parse
 * into `SessionArgs`. `session_args_command` must be applied to the `session` app before parsing.
 * After parsing, `session_command_from_matches` reads the chosen verb and builds the matching
 * `SessionCommand` alternative. `parse_pair` runs twice for each `--pair` value: once as a CLI11
 * validator while parsing, and again while decoding to build the `PairSpec` list.
 */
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
  add_positional(*verb, "id", ValueKind::Text)->description("The session's id, as `session open` printed it");
  return verb;
}

}  // namespace

CLI::App& session_args_command(CLI::App& session) {
  // Exactly one verb must follow `session`: CLI11 refuses both none and two.
  session.require_subcommand(1);
  // Registered on `session` itself, not on a verb, so on the command line it must come before the
  // verb.
  add_value_option(session, "as_user", ValueKind::Text)
      ->description("Account (a name or uid) that root acts for: its data directory holds the sessions; goes "
                    "before the verb; default: the user sudo was run from");

  CLI::App* open = session.add_subcommand(
      "open", "Open a session on a host git repository and print its {\"id\",\"path\"}");
  add_positional(*open, "host_repo", ValueKind::Path)->description("The host repository's work tree");
  add_list_option(*open, "mirror")
      ->description("A host branch to mirror into the session's pool as host/<branch>; repeatable; default: none");
  add_value_option(*open, "label", ValueKind::Text)->description("A label for the session; default: none");

  add_id_verb(session, "attach")->description("Print a session as `show` does");

  CLI::App* list = session.add_subcommand("list", "List the sessions not closed, one JSON object each");
  add_flag_option(*list, "all")->description("Also list closed sessions");
  add_flag_option(*list, "with_tombstones")->description("Also list discarded sessions");

  add_id_verb(session, "show")->description("Print a session: host repository, mirrored branches, labels and state");

  CLI::App* close = add_id_verb(session, "close");
  close->description("Push pool branches to host branches, all pairs or none, and close the session");
  add_list_option(*close, "pair", /*required=*/true)
      ->description("POOL:HOST pushes pool branch POOL to host branch HOST, fast-forward only (POOL:HOST:force "
                    "allows a rewrite); repeatable; at least one")
      ->check(CLI::Validator(
      [](const std::string& value) {
        // To CLI11 an empty string means the value passed, and any other string is the error it
        // reports; for example "main:trunk" passes, while "main" fails with "expected
        // pool:host[:force]".
        auto pair = parse_pair(value);
        if (pair) return std::string();
        // An ill-formed value is not echoed back.
        if (!is_valid_utf8(value)) return pair.error();
        return fmt::format("invalid value '{}': {}", value, pair.error());
      },
      "", "PAIR"));

  add_id_verb(session, "discard")->description("End a session without pushing anything; its pool and runs are removed");

  CLI::App* label = add_id_verb(session, "label");
  label->description("Add a label to a session");
  add_positional(*label, "label", ValueKind::Text)->description("The label to add");

  add_id_verb(session, "purge")->description("Remove a closed session's directory, records included");
  return session;
}

Result<PairSpec, std::string> parse_pair(const std::string& raw) {
  auto refuse = [](const char* message) { return Unexpected<std::string>{message}; };
  // UTF-8 is checked first, so an ill-formed value always gets this message, which the validator
  // shows without the value.
  if (!is_valid_utf8(raw)) return refuse(kInvalidUtf8Message);
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  // Splits on at most the first two colons, so any later colons stay in the third part:
  // "a:b:force:x" gives ["a", "b", "force:x"] and is refused at the third-component check.
  while (parts.size() < 2) {
    auto colon = raw.find(':', start);
    if (colon == std::string::npos) break;
    parts.push_back(raw.substr(start, colon - start));
    start = colon + 1;
  }
  // The remainder is always pushed, so `parts` holds one to three entries; "a:b:" gives an empty
  // third part, which is also refused.
  parts.push_back(raw.substr(start));

  if (parts.size() == 1) return refuse("expected pool:host[:force]");
  if (parts[0].empty() || parts[1].empty()) return refuse("pool and host refs must be non-empty");
  if (parts.size() == 3 && parts[2] != "force") {
    return refuse("third component must be the literal 'force'");
  }
  // `force` is true only when a third part exists, and by the check above that part is exactly
  // "force".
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
  // Unknown names are refused here, so the final `else` below can treat every remaining verb as
  // `purge`.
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
      // `--pair` is declared required, but an empty list is still refused here rather than
      // yielding a close with no pairs.
      if (raw.empty()) return fail(missing_argument("pair"));
      for (const auto& value : raw) {
        // Parsed again to build the `PairSpec`; here the error carries only `parse_pair`'s bare
        // message, without the value the validator adds.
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
