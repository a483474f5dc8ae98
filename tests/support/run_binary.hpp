// Runs the built `retort-core` for end-to-end tests and captures what it prints.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/process.hpp"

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
  // Each `text` is written to standard input once standard output holds its
  // `after` text, in order, each looked for after the previous one's match (for
  // input that must wait for the program's own progress). Standard input stays
  // open until every reply is written.
  struct Reply {
    std::string after;
    std::string text;
    int signal = 0;  // sent to the program as well, after the text
    // Sent to the program's whole process group instead, as a terminal sends
    // Ctrl-C: the program then runs as a process group of its own.
    bool to_group = false;
  };
  std::vector<Reply> replies = {};
  // Standard output is closed once the last reply is written, as by a reader
  // that goes away; what the program writes to it after that fails.
  bool close_stdout_after_replies = false;
  // Runs once every reply is written, with the program's pid, before standard
  // output is read again: the program's output stalls meanwhile, as behind a
  // reader that stopped reading.
  std::function<void(pid_t)> while_output_stalled = {};
  // Runs the program with these ids (and no supplementary groups); needs root.
  std::optional<unsigned> uid = {};
  std::optional<unsigned> gid = {};
  // Runs in the program's process before its ids change and it executes (to
  // enter namespaces of its own, say); returns 0 or an errno value.
  std::function<int()> in_child = {};
};

BinaryRun run_binary(const std::vector<std::string>& args, const BinaryOptions& options = {});

// The command `run_binary` starts (environment, directory, ids, all three
// streams piped), for tests that drive the streams themselves.
Command binary_command(const std::vector<std::string>& args, const BinaryOptions& options = {});

}  // namespace retort::testing
