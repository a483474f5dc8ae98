// What a command leaves for `main`: the exit code, and the last text to print
// on one of the standard streams. Commands return it; only `main` prints it and
// ends the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace retort {

enum class OutStream { Stdout, Stderr };

inline constexpr int kInternalFailure = 101;

struct Outcome {
  int code = 0;
  OutStream stream = OutStream::Stderr;
  std::string text;  // printed as it is; empty prints nothing
  // Set when the text is the command's result: failing to write it is then an
  // internal error ("write <result>: ..."), not a silent loss.
  std::optional<std::string> result;

  // Success with nothing left to print.
  static Outcome success() { return {}; }
  // Exit code 1 after one line on standard error.
  static Outcome failure(std::string_view line) { return {1, OutStream::Stderr, std::string(line) + "\n", {}}; }
  // Exit code 101 after "[retort-core] internal error: <what>": a fault of the
  // program or its machine, not of what the user asked.
  static Outcome internal_error(std::string_view what) {
    return {kInternalFailure, OutStream::Stderr, "[retort-core] internal error: " + std::string(what) + "\n", {}};
  }
  // Exit code 0 after the result line `line` (named `what` in errors) on standard output.
  static Outcome result_line(std::string_view line, std::string what) {
    return {0, OutStream::Stdout, std::string(line) + "\n", std::move(what)};
  }

  bool operator==(const Outcome&) const = default;
};

}  // namespace retort
