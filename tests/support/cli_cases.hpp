// Checks of one command line against the decoded record it must give.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/cli.hpp"

namespace retort::testing {

// `words` follow the program name; the command they choose must decode to `expected`.
template <typename Args>
void expect_decodes(const std::vector<std::string>& words, const Args& expected) {
  std::vector<std::string> argv = words;
  argv.insert(argv.begin(), "retort-core");
  auto got = parse_cli_args(argv);
  std::string shown = fmt::format("{}", fmt::join(words, " "));
  ASSERT_TRUE(std::holds_alternative<Cli>(got)) << shown << "\n" << std::get<Outcome>(got).text;
  const auto* args = std::get_if<Args>(&std::get<Cli>(got).command);
  ASSERT_NE(args, nullptr) << shown;
  EXPECT_EQ(*args, expected) << shown;
}

}  // namespace retort::testing
