// End-to-end runs of `retort-core run` on the host with a shell script as the
// agent, and what they leave: the events on standard output, the transcript
// file and the run directory.
//
// Each `HostRunFixture` owns a scratch directory that is the run's HOME and data
// directory. When the tests run as root the program runs as "nobody", so that
// no target user is needed and nothing lands in a real user's home.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_out.hpp"
#include "run_binary.hpp"
#include "test_paths.hpp"

namespace retort::testing {

struct HostRun {
  BinaryRun bin;
  std::vector<Json> events;  // standard output, one parsed line each (the file's when `stdout_cut`)
  std::string transcript;    // the transcript file's bytes
  bool stdout_cut = false;   // the program cut standard output's copy: its reader fell behind
  std::filesystem::path run_dir;

  // The payload of the one "run_ended" event, envelope removed, as compact JSON.
  std::string run_ended() const;
  // The "text" of every "output" event of `stream`, in order.
  std::vector<std::string> output(const std::string& stream) const;
  std::string workspace() const { return (run_dir / "workspace").string(); }
  // Standard output holds what the file holds: the same bytes, or, when the
  // program cut its copy for a reader that fell behind, the file's first lines.
  bool stdout_matches_transcript() const;
};

class HostRunFixture {
 public:
  HostRunFixture();

  const std::filesystem::path& dir() const { return tmp_.path(); }

  // Writes `script` as an executable sh script and returns its path.
  std::string agent(const std::string& script, const std::string& name = "agent.sh");

  // The environment and ids every run of this fixture gets.
  BinaryOptions options() const;

  // `retort-core run` with a run specification made of `members` (a JSON object)
  // over test defaults: adapter "plain", the agent as "cmd", a 1-second stop
  // grace period and a 30-second wall-clock limit. The program is killed 30 s
  // after its wall-clock limit, and never before 60 s.
  HostRun run(const std::string& script, const std::string& members = "{}",
              std::vector<BinaryOptions::Reply> replies = {});
  HostRun run_spec(const Json& spec, const BinaryOptions& options, const std::vector<std::string>& extra_args = {});

 private:
  TempDir tmp_;
};

}  // namespace retort::testing
