// Runs the built `retort-core` for end-to-end tests and captures what it prints.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace retort::testing {

struct BinaryRun {
  std::optional<int> code;    // exit code, when it exited
  std::optional<int> signal;  // the signal that ended it, otherwise
  std::string out;
  std::string err;
};

struct BinaryOptions {
  // Written to the program's standard input, which is then closed. With
  // `keep_stdin_open`, standard input stays open and silent until the program ends.
  std::string stdin_text;
  bool keep_stdin_open = false;
  // Applied over the test's own environment; nullopt removes a variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::string> cwd;
  int timeout_seconds = 120;  // the program is killed after this
};

BinaryRun run_binary(const std::vector<std::string>& args, const BinaryOptions& options = {});

}  // namespace retort::testing
