#include "cli/session_cli.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/cli.hpp"
#include "cli_cases.hpp"

namespace retort {
namespace {

using Args = std::vector<std::string>;

std::variant<Cli, Outcome> parse_session(Args words) {
  words.insert(words.begin(), {"retort-core", "session"});
  return parse_cli_args(words);
}

TEST(SessionCli, ParsePair) {
  struct Case {
    std::string raw;
    std::optional<PairSpec> expected;
    std::string error;
  } cases[] = {
      {"main:main", PairSpec{"main", "main", false}, ""},
      {"work:main:force", PairSpec{"work", "main", true}, ""},
      {"feature/x:host/y", PairSpec{"feature/x", "host/y", false}, ""},
      {"main", std::nullopt, "expected pool:host[:force]"},
      {"", std::nullopt, "expected pool:host[:force]"},
      {":main", std::nullopt, "pool and host refs must be non-empty"},
      {"main:", std::nullopt, "pool and host refs must be non-empty"},
      {"::force", std::nullopt, "pool and host refs must be non-empty"},
      {"a:b:c:force", std::nullopt, "third component must be the literal 'force'"},
      {"a:b:", std::nullopt, "third component must be the literal 'force'"},
      {"a:b:FORCE", std::nullopt, "third component must be the literal 'force'"},
      {"a\xff:b", std::nullopt, kInvalidUtf8Message},
  };
  for (const auto& c : cases) {
    auto got = parse_pair(c.raw);
    if (c.expected) {
      ASSERT_TRUE(got.ok()) << c.raw << ": " << got.error();
      EXPECT_EQ(*got, *c.expected) << c.raw;
    } else {
      ASSERT_FALSE(got.ok()) << c.raw;
      EXPECT_EQ(got.error(), c.error) << c.raw;
    }
  }
}

TEST(SessionCli, VerbsDecode) {
  struct Case {
    Args args;
    SessionArgs expected;
  } cases[] = {
      {{"open", "repo"}, {std::nullopt, OpenArgs{"repo", {}, std::nullopt}}},
      {{"open", "/r\xfe", "--mirror", "a", "--label", "L", "--mirror", "b"},
       {std::nullopt, OpenArgs{"/r\xfe", {"a", "b"}, "L"}}},
      {{"--as-user", "alice", "attach", "01J"}, {"alice", AttachArgs{"01J"}}},
      {{"list"}, {std::nullopt, ListArgs{false, false}}},
      {{"list", "--with-tombstones", "--all"}, {std::nullopt, ListArgs{true, true}}},
      {{"show", "S"}, {std::nullopt, ShowArgs{"S"}}},
      {{"close", "S", "--pair", "x:y", "--pair", "z:w:force"},
       {std::nullopt, CloseArgs{"S", {PairSpec{"x", "y", false}, PairSpec{"z", "w", true}}}}},
      {{"discard", "S"}, {std::nullopt, DiscardArgs{"S"}}},
      {{"label", "S", "my label"}, {std::nullopt, LabelArgs{"S", "my label"}}},
      {{"purge", "S"}, {std::nullopt, PurgeArgs{"S"}}},
  };
  for (const auto& c : cases) {
    Args args = c.args;
    args.insert(args.begin(), "session");
    testing::expect_decodes(args, c.expected);
  }
}

TEST(SessionCli, CommandLineErrorsExitWithTwo) {
  struct Case {
    Args args;
    std::string fragment;
  } cases[] = {
      {{"close", "S"}, "--pair"},
      {{"close", "S", "--pair", "main"}, "invalid value 'main': expected pool:host[:force]"},
      {{"close", "S", "--pair", "x:y", "--pair", ":w"}, "pool and host refs must be non-empty"},
      {{"close", "S", "--pair", "a:b:c:force"}, "third component must be the literal 'force'"},
      {{"label", "S"}, "label"},
      {{"attach"}, "id"},
      {{"open"}, "host_repo"},
      {{"open", "r", "--label", "a", "--label", "b"}, "--label"},
      {{"list", "--all", "--all"}, "--all"},
      {{"list", "--all=yes"}, "all"},
      {{"--as-user", "a", "--as-user", "b", "list"}, "--as-user"},
      {{"--as-user", "\xff", "list"}, kInvalidUtf8Message},
      {{"show", "\xff"}, kInvalidUtf8Message},
      {{"frobnicate"}, "frobnicate"},
      {{"list", "--as-user", "a"}, "--as-user"},
  };
  for (const auto& c : cases) {
    auto got = parse_session(c.args);
    std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    const auto* exit = std::get_if<Outcome>(&got);
    ASSERT_NE(exit, nullptr) << shown;
    EXPECT_EQ(exit->code, 2) << shown;
    EXPECT_EQ(exit->stream, OutStream::Stderr) << shown;
    EXPECT_NE(exit->text.find(c.fragment), std::string::npos) << shown << "\n" << exit->text;
  }
}

}  // namespace
}  // namespace retort
