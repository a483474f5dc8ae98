#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sstream>

#include "cli_cases.hpp"

namespace retort {
namespace {

using Args = std::vector<std::string>;

std::variant<Cli, Outcome> parse(Args words) {
  words.insert(words.begin(), "retort-core");
  return parse_cli_args(words);
}

const std::string kNotUtf8 = "\xff\xfe";

TEST(Cli, ErrorsAndHelpEndWithTheirCodeAndStream) {
  struct Case {
    Args args;
    int code;
    OutStream stream;
    std::string fragment;
  } cases[] = {
      {{}, 2, OutStream::Stderr, "Usage: retort-core [OPTIONS] SUBCOMMAND"},
      {{"--help"}, 0, OutStream::Stdout, "sandbox-smoke-test"},
      {{"-h"}, 0, OutStream::Stdout, "Usage: retort-core"},
      {{"help"}, 0, OutStream::Stdout, "Usage: retort-core [OPTIONS] SUBCOMMAND"},
      {{"help", "run"}, 0, OutStream::Stdout, "--firecracker FIRECRACKER"},
      {{"help", "session", "close"}, 0, OutStream::Stdout, "Usage: retort-core session close"},
      {{"help", "nope"}, 2, OutStream::Stderr, "the subcommand 'nope' wasn't recognized"},
      {{"--version"}, 0, OutStream::Stdout, "retort-core 0.3.12\n"},
      // Words the parser did not take are shown in the order they were typed,
      // with the command meant when one is misspelt.
      {{"sessions", "list"}, 2, OutStream::Stderr, "not expected: sessions list (did you mean 'session'?)"},
      {{"run", "--spec", "{}", "extra", "words"}, 2, OutStream::Stderr, "not expected: extra words"},
      {{"session", "lst"}, 2, OutStream::Stderr, "not expected: lst (did you mean 'list'?)"},
      {{"run", "--spec", "{}", "--kernal", "k"}, 2, OutStream::Stderr,
       "not expected: --kernal k (did you mean '--kernel'?)"},
      {{"session", "list", "--al"}, 2, OutStream::Stderr, "not expected: --al (did you mean '--all'?)"},
      // --as-user belongs to `session`, before the verb; the error says so.
      {{"session", "list", "--as-user", "alice"}, 2, OutStream::Stderr,
       "--as-user belongs to `session` and goes before the verb: retort-core session --as-user <name|uid> <verb>"},
      {{"session", "show", "S", "--as-user=alice"}, 2, OutStream::Stderr, "goes before the verb"},
      {{"bogus"}, 2, OutStream::Stderr, "bogus"},
      {{"run"}, 2, OutStream::Stderr, "--spec"},
      {{"run", "--help"}, 0, OutStream::Stdout, "Usage: retort-core run"},
      {{"run", "--spec"}, 2, OutStream::Stderr, "--spec"},
      {{"run", "--spec", "a", "--spec", "b"}, 2, OutStream::Stderr, "--spec"},
      {{"run", "--spec", "a", "--kernel", "k", "--kernel", "k"}, 2, OutStream::Stderr, "--kernel"},
      {{"run", "--spec", "a", "--manage-firewall", "--manage-firewall"}, 2, OutStream::Stderr, "manage-firewall"},
      {{"run", "--spec", "a", "--manage-firewall=yes"}, 2, OutStream::Stderr, "manage-firewall"},
      {{"run", "--spec", "a", "--manage-firewall=true"}, 2, OutStream::Stderr, "manage-firewall"},
      {{"run", "--spec", kNotUtf8}, 2, OutStream::Stderr, "invalid UTF-8"},
      {{"run", "--spec", "a", "--session", kNotUtf8}, 2, OutStream::Stderr, "invalid UTF-8"},
      {{"run", "--spec", "a", "-s"}, 2, OutStream::Stderr, "-s"},
      {{"run", "--bogus"}, 2, OutStream::Stderr, "--bogus"},
      {{"session"}, 2, OutStream::Stderr, "Usage: retort-core session [OPTIONS] SUBCOMMAND"},
      {{"session", "help"}, 0, OutStream::Stdout, "Usage: retort-core session [OPTIONS] SUBCOMMAND"},
      {{"session", "help", "open"}, 0, OutStream::Stdout, "--mirror MIRROR"},
      {{"session", "--as-user", "alice"}, 2, OutStream::Stderr, "subcommand"},
      {{"sandbox-smoke-test", "--help"}, 0, OutStream::Stdout, "Usage: retort-core sandbox-smoke-test"},
      {{"sandbox-smoke-test", "-h"}, 0, OutStream::Stdout, "Usage: retort-core sandbox-smoke-test"},
      {{"sandbox-smoke-test", "--kernel", kNotUtf8}, 2, OutStream::Stderr, "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.args);
    const auto* exit = std::get_if<Outcome>(&got);
    std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    ASSERT_NE(exit, nullptr) << shown;
    EXPECT_EQ(exit->code, c.code) << shown;
    EXPECT_EQ(exit->stream, c.stream) << shown;
    EXPECT_NE(exit->text.find(c.fragment), std::string::npos) << shown << "\n" << exit->text;
    EXPECT_EQ(exit->text.back(), '\n') << shown;
  }
}

TEST(Cli, AsUserHelpTextIsShownWordForWord) {
  auto got = parse({"run", "--help"});
  ASSERT_TRUE(std::holds_alternative<Outcome>(got));
  EXPECT_NE(std::get<Outcome>(got).text.find(
                "Account to resolve data/cache paths against and to run the host agent as. "
                "Mirrors `session --as-user`. When omitted under `sudo`, the account is taken from "
                "`SUDO_USER`/`SUDO_UID`\n"),
            std::string::npos)
      << std::get<Outcome>(got).text;
}

// Every command's help gives each option, positional and subcommand a
// description, and every option that has a default names it.
TEST(Cli, EveryHelpEntryHasADescription) {
  const std::vector<Args> helps = {{"--help"},
                                   {"run", "--help"},
                                   {"session", "--help"},
                                   {"sandbox-smoke-test", "--help"},
                                   {"help", "help"},
                                   {"session", "help", "help"},
                                   {"session", "open", "--help"},
                                   {"session", "attach", "--help"},
                                   {"session", "list", "--help"},
                                   {"session", "show", "--help"},
                                   {"session", "close", "--help"},
                                   {"session", "discard", "--help"},
                                   {"session", "label", "--help"},
                                   {"session", "purge", "--help"}};
  for (const auto& words : helps) {
    auto got = parse(words);
    const auto* out = std::get_if<Outcome>(&got);
    std::string shown = fmt::format("{}", fmt::join(words, " "));
    ASSERT_NE(out, nullptr) << shown;
    ASSERT_EQ(out->code, 0) << shown << "\n" << out->text;
    // The help's entries: lines indented by two blanks, in the sections after
    // the usage and the description. An entry's name and its description
    // stand on one line, the description after a run of blanks.
    std::istringstream lines(out->text);
    bool in_section = false;
    int entries = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.ends_with(":") && !line.starts_with(" ")) {
        in_section = true;
        continue;
      }
      if (!in_section || !line.starts_with("  ") || line.starts_with("   ")) continue;
      ++entries;
      std::string entry = line.substr(2);
      size_t gap = entry.find("  ");
      ASSERT_NE(gap, std::string::npos) << shown << ": no description for \"" << entry << "\"\n" << out->text;
      EXPECT_NE(entry.find_first_not_of(' ', gap), std::string::npos) << shown << ": " << entry;
    }
    EXPECT_GT(entries, 0) << shown << "\n" << out->text;
  }
  auto run = parse({"run", "--help"});
  const std::string& text = std::get<Outcome>(run).text;
  for (const char* option : {"--kernel", "--rootfs", "--firecracker", "--session", "--manage-firewall"}) {
    size_t at = text.find(option);
    ASSERT_NE(at, std::string::npos) << option;
    EXPECT_NE(text.substr(at, text.find('\n', at) - at).find("default:"), std::string::npos) << option << "\n" << text;
  }
}

TEST(Cli, RunArgumentsDecode) {
  const std::string bad_path = "/tmp/k\xff";
  struct Case {
    Args args;
    RunArgs expected;
  } cases[] = {
      {{"run", "--spec", "{}"}, {"{}", {}, {}, {}, {}, false, {}}},
      {{"run", "--spec={\"a\":1}", "--manage-firewall"}, {"{\"a\":1}", {}, {}, {}, {}, true, {}}},
      {{"run", "--as-user", "1000", "--firecracker", "fc", "--spec", "s", "--session", "01J", "--rootfs", "r",
        "--kernel", bad_path},
       {"s", bad_path, "r", "fc", "01J", false, "1000"}},
  };
  for (const auto& c : cases) testing::expect_decodes(c.args, c.expected);
}

TEST(Cli, SmokeTestWordsAreValuesFromTheFirstOn) {
  struct Case {
    Args words;
    Args expected;
  } cases[] = {
      {{}, {}},
      {{"--kernel", "k", "--rootfs", "r"}, {"--kernel", "k", "--rootfs", "r"}},
      {{"--kernel", "k", "--help"}, {"--kernel", "k", "--help"}},
      {{"x", "-h"}, {"x", "-h"}},
      {{"--bogus"}, {"--bogus"}},
      {{"--"}, {"--"}},
      {{"--", "--help"}, {"--", "--help"}},
      {{"run", "--spec", "x"}, {"run", "--spec", "x"}},
  };
  for (const auto& c : cases) {
    Args args = c.words;
    args.insert(args.begin(), "sandbox-smoke-test");
    testing::expect_decodes(args, SandboxSmokeTestArgs{c.expected});
  }
}

}  // namespace
}  // namespace retort
