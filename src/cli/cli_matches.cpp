/*
 * Defines CLI11 options from argument ids and reads parsed values back by the same id. The `add_*`
 * helpers derive the long name and value name from the id. `ArgMatches::find` tries the long name
 * and then the bare positional id, so a decoder passes only the id. Only Text values get a UTF-8
 * validator; Path values pass unchecked.
 */
#include "cli/cli_matches.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>

#include "base/utf8.hpp"

namespace retort {

CliError missing_subcommand() {
  return {CliErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"};
}

CliError unrecognized_subcommand(const std::string& name) {
  return {CliErrorKind::InvalidSubcommand, "the subcommand '" + name + "' wasn't recognized"};
}

CliError missing_argument(const std::string& id) {
  return {CliErrorKind::MissingRequiredArgument, "the following required argument was not provided: " + id};
}

namespace {

// "as_user" becomes "--as-user".
std::string long_name(const std::string& id) {
  std::string kebab = id;
  std::replace(kebab.begin(), kebab.end(), '_', '-');
  return "--" + kebab;
}

// "spec" becomes "SPEC". The unsigned char cast keeps `toupper` defined for bytes above 0x7F.
std::string value_name(const std::string& id) {
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// Text values must be valid UTF-8; the offending bytes are not echoed back.
CLI::Option* apply_kind(CLI::Option* opt, ValueKind kind) {
  if (kind == ValueKind::Text) {
    opt->check(CLI::Validator(
        [](const std::string& value) {
          // An empty string tells CLI11 the value passed. Any other string is the error message.
          return is_valid_utf8(value) ? std::string() : std::string(kInvalidUtf8Message);
        },
        "", "UTF-8"));
  }
  return opt;
}

}  // namespace

CLI::Option* add_positional_list(CLI::App& app, const std::string& id) {
  CLI::Option* opt =
      app.add_option(id)->type_name(value_name(id))->expected(-1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return apply_kind(opt, ValueKind::Text);
}

CLI::Option* add_value_option(CLI::App& app, const std::string& id, ValueKind kind, bool required) {
  CLI::Option* opt = app.add_option(long_name(id))
                         ->type_name(value_name(id))
                         ->expected(1)
                         ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                         ->required(required);
  return apply_kind(opt, kind);
}

CLI::Option* add_list_option(CLI::App& app, const std::string& id, bool required) {
  CLI::Option* opt = app.add_option(long_name(id))
                         ->type_name(value_name(id))
                         ->expected(1)
                         ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                         ->required(required);
  return apply_kind(opt, ValueKind::Text);
}

CLI::Option* add_flag_option(CLI::App& app, const std::string& id) {
  return app.add_flag(long_name(id))
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
}

CLI::Option* add_positional(CLI::App& app, const std::string& id, ValueKind kind) {
  CLI::Option* opt = app.add_option(id)->type_name(value_name(id))->expected(1)->required();
  return apply_kind(opt, kind);
}

const CLI::Option* ArgMatches::find(const std::string& id) const {
  // The long name is tried first, so an id whose long form and bare form both exist resolves to
  // the option.
  if (const CLI::Option* opt = app_.get_option_no_throw(long_name(id))) return opt;
  return app_.get_option_no_throw(id);
}

Result<std::string, CliError> ArgMatches::required(const std::string& id) const {
  const CLI::Option* opt = find(id);
  // An undefined id, a zero count or empty results all give the same missing-argument error. When
  // the option was given, its first value is returned.
  if (opt == nullptr || opt->count() == 0 || opt->results().empty()) return fail(missing_argument(id));
  return opt->results().front();
}

std::optional<std::string> ArgMatches::optional(const std::string& id) const {
  const CLI::Option* opt = find(id);
  if (opt == nullptr || opt->count() == 0 || opt->results().empty()) return std::nullopt;
  return opt->results().front();
}

std::vector<std::string> ArgMatches::list(const std::string& id) const {
  const CLI::Option* opt = find(id);
  // An undefined id yields an empty list instead of an error.
  if (opt == nullptr) return {};
  return opt->results();
}

bool ArgMatches::flag(const std::string& id) const {
  const CLI::Option* opt = find(id);
  // True once the flag appears at least once.
  return opt != nullptr && opt->count() > 0;
}

const CLI::App* ArgMatches::chosen_subcommand() const {
  auto chosen = app_.get_subcommands();
  return chosen.empty() ? nullptr : chosen.front();
}

}  // namespace retort
