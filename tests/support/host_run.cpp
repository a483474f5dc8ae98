/*
 * Runs `retort-core run` end to end with a shell-script agent in a scratch HOME and collects what
 * it produced. `run` merges caller members over default spec values and sets the harness timeout.
 * `run_spec` executes the binary, parses each stdout line as an event, and finds the transcript
 * through the first `run_started` event. When the program reports that its stdout copy was cut,
 * the events are rebuilt from the transcript instead. `HostRun` then offers views over those
 * events and checks that stdout agrees with the file.
 */
#include "host_run.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace retort::testing {
namespace fs = std::filesystem;

std::string HostRun::run_ended() const {
  for (const auto& ev : events) {
    // Events without a "type" are skipped, and only the first "run_ended" is used. "none" is
    // returned when there is none.
    if (ev.value("type", "") != "run_ended") continue;
    Json payload = ev;
    for (const char* key : {"schema_version", "run_id", "seq", "ts", "type"}) payload.erase(key);
    return dump_compact(payload);
  }
  return "none";
}

bool HostRun::stdout_matches_transcript() const {
  // In the cut case, the transcript "a\nb\n" matches stdout "a\n". It does not match "a\nb",
  // because the copy must end on a whole line.
  if (!stdout_cut) return bin.out == transcript;
  return transcript.starts_with(bin.out) && bin.out.ends_with('\n');
}

std::vector<std::string> HostRun::output(const std::string& stream) const {
  std::vector<std::string> texts;
  for (const auto& ev : events) {
    if (ev.value("type", "") == "output" && ev.value("stream", "") == stream) texts.push_back(ev.value("text", ""));
  }
  return texts;
}

HostRunFixture::HostRunFixture() {
  // Reachable by the unprivileged user the program runs as.
  ::chmod(tmp_.path().c_str(), 0777);
}

std::string HostRunFixture::agent(const std::string& script, const std::string& name) {
  fs::path path = tmp_ / name;
  // The 0755 mode lets the run's user execute the script.
  write_file(path, "#!/bin/sh\n" + script + "\n", 0755);
  return path.string();
}

BinaryOptions HostRunFixture::options() const {
  BinaryOptions opts;
  std::string dir = tmp_.path().string();
  opts.env = {{"HOME", dir},
              {"XDG_DATA_HOME", dir + "/data"},
              {"XDG_CACHE_HOME", dir + "/cache"},
              {"SUDO_USER", std::nullopt},
              {"SUDO_UID", std::nullopt},
              {"SUDO_GID", std::nullopt},
              {"RETORT_KERNEL", std::nullopt}};
  opts.timeout_seconds = 60;
  if (::geteuid() == 0) {
    // When there is no "nobody" account, the run keeps the caller's ids.
    if (const passwd* nobody = ::getpwnam("nobody")) {
      opts.uid = nobody->pw_uid;
      opts.gid = nobody->pw_gid;
    }
  }
  return opts;
}

HostRun HostRunFixture::run(const std::string& script, const std::string& members,
                            std::vector<BinaryOptions::Reply> replies) {
  Json spec = {{"adapter", "plain"}, {"cmd", Json::array({agent(script)})}, {"stop-grace-seconds", 1}, {"wall-clock-seconds", 30}};
  // Members given by the caller replace the defaults key by key.
  spec.update(Json::parse(members));
  BinaryOptions opts = options();
  // The harness only ends a run that its own wall-clock limit failed to end.
  opts.timeout_seconds = std::max(opts.timeout_seconds, spec.value("wall-clock-seconds", 0) + 30);
  opts.replies = std::move(replies);
  return run_spec(spec, opts);
}

HostRun HostRunFixture::run_spec(const Json& spec, const BinaryOptions& options,
                                 const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {"run", "--spec", spec.dump()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  HostRun run;
  run.bin = run_binary(args, options);
  std::istringstream lines(run.bin.out);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions turned off, a line that is not JSON becomes a discarded value instead of
    // throwing.
    run.events.push_back(Json::parse(line, nullptr, false));
  }
  if (!run.events.empty() && run.events.front().is_object() && run.events.front().value("type", "") == "run_started") {
    fs::path transcript = run.events.front().value("transcript_path", "");
    // The run directory is taken to be the directory that holds the transcript.
    run.run_dir = transcript.parent_path();
    run.transcript = read_file(transcript);
  }
  // A reader slower than the run (a busy machine) may see standard output's
  // copy cut, as the program then says; the file still holds every event.
  run.stdout_cut = run.bin.err.find("[encoder] standard output is not being read") != std::string::npos;
  if (run.stdout_cut) {
    // The events parsed from stdout are dropped because the stdout copy may be missing lines; the
    // transcript has all of them.
    run.events.clear();
    std::istringstream file_lines(run.transcript);
    for (std::string line; std::getline(file_lines, line);) run.events.push_back(Json::parse(line, nullptr, false));
  }
  return run;
}

}  // namespace retort::testing
