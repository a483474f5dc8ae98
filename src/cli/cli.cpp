#include "cli/cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "base/utf8.hpp"
#include "core/run_dir.hpp"
#include "core/run_spec.hpp"

namespace retort {

namespace {

constexpr const char* kProgram = "retort-core";
constexpr const char* kHelpCommand = "help";

constexpr const char* kAsUserHelp =
    "Account to resolve data/cache paths against and to run the host agent as. "
    "Mirrors `session --as-user`. When omitted under `sudo`, the account is taken from "
    "`SUDO_USER`/`SUDO_UID`";

// Gives every command that has subcommands a `help [SUBCOMMAND]...` subcommand.
void add_help_subcommands(CLI::App& app) {
  auto subs = app.get_subcommands([](CLI::App*) { return true; });
  if (subs.empty()) return;
  for (CLI::App* sub : subs) add_help_subcommands(*sub);
  CLI::App* help = app.add_subcommand(kHelpCommand, "Print this message or the help of the given subcommand(s)");
  add_positional_list(*help, "subcommand")->description("The subcommand whose help to print");
}

// "retort-core session open" for the `open` verb.
std::string command_path(const CLI::App& app) {
  std::string path = app.get_name();
  for (const CLI::App* p = app.get_parent(); p != nullptr; p = p->get_parent()) path = p->get_name() + " " + path;
  return path;
}

// The help of `app` itself, whatever subcommand the parser chose below it.
std::string help_text(const CLI::App& app) {
  return app.get_formatter()->make_help(&app, command_path(app), CLI::AppFormatMode::Normal);
}

void collect_long_names(const CLI::App& app, std::set<std::string>& flags, std::set<std::string>& valued) {
  for (const CLI::Option* opt : app.get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
    auto& into = opt->get_items_expected_max() == 0 ? flags : valued;
    for (const std::string& name : opt->get_lnames()) into.insert("--" + name);
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    collect_long_names(*sub, flags, valued);
  }
}

// The parser takes "--flag=value" and sets the flag when the value spells its
// default; a flag takes no value at all. A word that follows an option waiting
// for its value is that value, not an option.
std::optional<std::string> flag_given_a_value(const CLI::App& app, const std::vector<std::string>& words) {
  std::set<std::string> flags, valued;
  collect_long_names(app, flags, valued);
  bool value_expected = false;
  for (const std::string& word : words) {
    if (value_expected) {
      value_expected = false;
      continue;
    }
    auto eq = word.find('=');
    std::string name = word.substr(0, eq);
    if (eq == std::string::npos) {
      value_expected = valued.count(name) > 0;
      continue;
    }
    if (flags.count(name) > 0) {
      return fmt::format("unexpected value '{}' for '{}' found; no more were expected", utf8_lossy(word.substr(eq + 1)),
                         name);
    }
  }
  return std::nullopt;
}

// The innermost command the parser entered, whose usage an error shows.
const CLI::App& innermost(const CLI::App& app) {
  const CLI::App* at = &app;
  for (auto chosen = at->get_subcommands(); !chosen.empty(); chosen = at->get_subcommands()) at = chosen.front();
  return *at;
}

Outcome usage_error(const CLI::App& app, const std::string& message) {
  const CLI::App& at = innermost(app);
  std::string usage = CLI::Formatter().make_usage(&at, command_path(at));
  return {2, OutStream::Stderr,
          fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message, usage), {}};
}

// `help [SUBCOMMAND]...`: the help of the named command, below the command that
// owns this `help`.
std::variant<Cli, Outcome> answer_help_command(const CLI::App& app, const CLI::App& help) {
  const CLI::App* target = help.get_parent();
  for (const std::string& name : ArgMatches(help).list("subcommand")) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : target->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == name) next = sub;
    }
    if (next == nullptr) return usage_error(app, unrecognized_subcommand(name).message);
    target = next;
  }
  return Outcome{0, OutStream::Stdout, help_text(*target), {}};
}

Result<RunArgs, CliError> decode_run(const CLI::App& run) {
  ArgMatches m(run);
  auto spec = m.required("spec");
  if (!spec) return fail(spec.error());
  RunArgs args;
  args.spec = *spec;
  auto path = [&](const char* id) -> std::optional<std::filesystem::path> {
    auto value = m.optional(id);
    if (!value) return std::nullopt;
    return std::filesystem::path(*value);
  };
  args.kernel = path("kernel");
  args.rootfs = path("rootfs");
  args.firecracker = path("firecracker");
  args.session = m.optional("session");
  if (run.get_option_no_throw("--manage-firewall") == nullptr) return fail(missing_argument("manage_firewall"));
  args.manage_firewall = m.flag("manage_firewall");
  args.as_user = m.optional("as_user");
  return args;
}

}  // namespace

void cli_command(CLI::App& app) {
  app.name(kProgram);
  app.description("Runs one AI coding agent under supervision and records everything it does.");
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string(kProgram) + " " + std::string(kRetortVersion),
                       "Print the program's version and exit");
  // Set before the subcommands are added: each takes its help option's words
  // and its layout (each entry and its description on one line).
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.get_formatter()->column_width(34);

  CLI::App* run = app.add_subcommand(
      "run", "Run one agent command, on the host or in a Firecracker microVM, and record its transcript");
  add_value_option(*run, "spec", ValueKind::Text, /*required=*/true)
      ->description("The run specification as JSON text: \"adapter\", \"cmd\", \"secrets\", limits (README, "
                    "\"Running an agent\"); required");
  add_value_option(*run, "kernel", ValueKind::Path)
      ->description("Guest kernel (an uncompressed vmlinux) for a sandboxed run; default: $RETORT_KERNEL, else the "
                    "pinned kernel, downloaded once into the cache");
  add_value_option(*run, "rootfs", ValueKind::Path)
      ->description("Guest root file system (ext4) for a sandboxed run; default: built from \"oci-image\" or the "
                    "adapter's default image");
  add_value_option(*run, "firecracker", ValueKind::Path)
      ->description("The Firecracker binary that runs the microVM; default: \"firecracker\" on PATH");
  add_value_option(*run, "session", ValueKind::Text)
      ->description("Run in this session (an id from `session open`); default: a run of its own under "
                    "<data>/retort/sessions/__cli__");
  add_flag_option(*run, "manage_firewall")
      ->description("Add an iptables rule letting the guest reach the host's link-local proxy while the run lasts; "
                    "default: off, and a host whose INPUT policy drops it refuses the run");
  add_value_option(*run, "as_user", ValueKind::Text)->description(kAsUserHelp);

  session_args_command(*app.add_subcommand(
      "session", "Open, list, show, close, discard, label and purge sessions: runs tied to a git repository"));

  CLI::App* smoke = app.add_subcommand(
      "sandbox-smoke-test", "Boot a microVM and check the guest's channels end to end (root; --kernel PATH "
                            "--rootfs PATH [--firecracker PATH])");
  add_positional_list(*smoke, "args")->description("--kernel PATH, --rootfs PATH and --firecracker PATH, as for run");

  add_help_subcommands(app);
}

namespace {

constexpr std::string_view kSpecOption = "--spec";

// Calls `each` with every value given to `--spec` in `words`, as "--spec VALUE"
// or "--spec=VALUE". A value that looks like another option still counts: the
// parser would have taken it as the value.
template <typename Word, typename F>
void for_each_spec_value(std::span<Word> words, F&& each) {
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view word(words[i]);
    if (word == "--") return;
    if (word == kSpecOption && i + 1 < words.size()) {
      each(words[++i]);
    } else if (word.size() > kSpecOption.size() && word.starts_with(kSpecOption) && word[kSpecOption.size()] == '=') {
      each(words[i], kSpecOption.size() + 1);
    }
  }
}

// A usage error repeats words of the command line; a run specification among
// them carries the run's secrets, so it is shown only as a placeholder.
std::string without_spec_values(std::string text, const std::vector<std::string>& words) {
  std::vector<std::string> values;
  for_each_spec_value(std::span<const std::string>(words),
                      [&](const std::string& word, size_t from = 0) {
                        if (word.size() > from) values.push_back(word.substr(from));
                      });
  // Longer values first, so a value inside another is not cut out of it first.
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // Only where the value stands as a word of its own: a short value is also a
  // piece of the message's own words.
  auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; };
  constexpr std::string_view kPlaceholder = "<spec>";
  for (const auto& value : values) {
    for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at)) {
      size_t end = at + value.size();
      bool alone = (at == 0 || !word_char(text[at - 1])) && (end == text.size() || !word_char(text[end]));
      if (!alone) {
        ++at;
        continue;
      }
      text.replace(at, value.size(), kPlaceholder);
      at += kPlaceholder.size();
    }
  }
  return text;
}

std::variant<Cli, Outcome> parse_cli_words(const std::vector<std::string>& argv);

}  // namespace

std::variant<Cli, Outcome> parse_cli_args(const std::vector<std::string>& argv) {
  auto parsed = parse_cli_words(argv);
  if (auto* exit = std::get_if<Outcome>(&parsed); exit != nullptr && exit->code != 0) {
    exit->text = without_spec_values(std::move(exit->text), argv);
  }
  return parsed;
}

void hide_spec_arguments(int argc, char** argv) {
  std::span<char*> words(argv, static_cast<size_t>(std::max(argc, 0)));
  for_each_spec_value(words.subspan(std::min<size_t>(1, words.size())), [](char* word, size_t from = 0) {
    for (char* c = word + from; *c != '\0'; ++c) *c = 'x';
  });
}

namespace {

// The parser's words for arguments it did not take, in the order they were
// typed, with the command or option meant when the first is a misspelt one.
std::string not_expected(const CLI::App& app, const std::vector<std::string>& extras) {
  std::string text = fmt::format("{} not expected: {}",
                                 extras.size() > 1 ? "the following arguments were" : "the following argument was",
                                 fmt::join(extras, " "));
  const CLI::App& at = innermost(app);
  const std::string& first = extras.front();
  std::vector<std::string> known;
  if (first.starts_with("--")) {
    for (const CLI::Option* opt : at.get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
      for (const std::string& name : opt->get_lnames()) known.push_back("--" + name);
    }
  } else if (at.get_subcommands().empty()) {
    for (const CLI::App* sub : at.get_subcommands([](const CLI::App*) { return true; })) {
      known.push_back(sub->get_name());
    }
  }
  std::string nearest;
  size_t best = SIZE_MAX;
  for (const std::string& name : known) {
    size_t d = name_distance(first.substr(0, first.find('=')), name);
    if (d < best) best = d, nearest = name;
  }
  if (best <= 2) text += fmt::format(" (did you mean '{}'?)", nearest);
  return text;
}

// `--as-user` given after a session verb: the option belongs to `session` itself.
std::optional<std::string> misplaced_as_user(const std::vector<std::string>& words) {
  if (words.size() < 3 || words[0] != "session") return std::nullopt;
  bool after_verb = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") return std::nullopt;
    bool is_as_user = word == "--as-user" || word.starts_with("--as-user=");
    if (is_as_user && after_verb) {
      return "--as-user belongs to `session` and goes before the verb: retort-core session --as-user <name|uid> "
             "<verb> ...";
    }
    if (is_as_user && word == "--as-user") {
      ++i;  // its value
    } else if (!word.starts_with("-")) {
      after_verb = true;
    }
  }
  return std::nullopt;
}

std::variant<Cli, Outcome> parse_cli_words(const std::vector<std::string>& argv) {
  CLI::App app;
  cli_command(app);

  std::vector<std::string> words(argv.begin() + std::min<size_t>(1, argv.size()), argv.end());
  if (words.empty()) return Outcome{2, OutStream::Stderr, help_text(app), {}};
  if (words == std::vector<std::string>{"session"}) {
    return Outcome{2, OutStream::Stderr, help_text(*app.get_subcommand("session")), {}};
  }
  // From its first word on, everything after `sandbox-smoke-test` is a value,
  // options and "--help" included; only a leading -h/--help asks for help. The
  // end-of-options mark makes the parser take them so.
  if (words.size() > 1 && words[0] == "sandbox-smoke-test" && words[1] != "-h" && words[1] != "--help") {
    words.insert(words.begin() + 1, "--");
  }

  auto flag_refusal = [&]() -> std::optional<std::string> {
    if (words[0] == "sandbox-smoke-test") return std::nullopt;
    return flag_given_a_value(app, words);
  };
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return Outcome{0, OutStream::Stdout, app.help(), {}};
  } catch (const CLI::CallForAllHelp&) {
    return Outcome{0, OutStream::Stdout, app.help("", CLI::AppFormatMode::All), {}};
  } catch (const CLI::CallForVersion& e) {
    return Outcome{0, OutStream::Stdout, std::string(e.what()) + "\n", {}};
  } catch (const CLI::ParseError& e) {
    if (auto refused = flag_refusal()) return usage_error(app, *refused);
    if (auto misplaced = misplaced_as_user(words)) return usage_error(app, *misplaced);
    // A word the parser did not take explains the failure better than what it
    // then found missing.
    auto extras = app.remaining(true);
    bool extras_error = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
    if (!extras.empty() && (extras_error || dynamic_cast<const CLI::RequiredError*>(&e) != nullptr)) {
      return usage_error(app, not_expected(app, extras));
    }
    return usage_error(app, e.what());
  }

  if (auto refused = flag_refusal()) return usage_error(app, *refused);

  const CLI::App& chosen = innermost(app);
  if (chosen.get_name() == kHelpCommand) return answer_help_command(app, chosen);

  auto subs = app.get_subcommands();
  if (subs.empty()) return usage_error(app, missing_subcommand().message);
  const CLI::App& sub = *subs.front();
  const std::string& name = sub.get_name();
  if (name == "run") {
    auto run = decode_run(sub);
    if (!run) return usage_error(app, run.error().message);
    return Cli{std::move(*run)};
  }
  if (name == "session") {
    auto session = session_command_from_matches(sub);
    if (!session) return usage_error(app, session.error().message);
    return Cli{std::move(*session)};
  }
  if (name == "sandbox-smoke-test") {
    return Cli{SandboxSmokeTestArgs{ArgMatches(sub).list("args")}};
  }
  return usage_error(app, unrecognized_subcommand(name).message);
}

}  // namespace

}  // namespace retort
