// Sessions: carrying out a run inside a session, on the host or in a microVM,
// with its workspace cloned from the session's pool and its commits fetched back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_out.hpp"
#include "base/runtime.hpp"
#include "session/session_error.hpp"
#include "session/session_state.hpp"
#include "session/session_store.hpp"

namespace retort {

struct RunSpec;

// What a run in a session reports; printed by the run command as one JSON line.
struct SessionRunResult {
  std::string run_id;
  std::optional<std::string> pool_sha;
  std::optional<std::string> output_branch_pushed;
  std::vector<std::string> uncommitted_paths;
};

// The summary stored as a session run's `spec.json`: no environment values and
// no secrets.
Json session_spec_json(const RunSpec& spec);

// The paths `git status --porcelain` lists in `output`, verbatim (a rename stays
// "old -> new"); lines of three bytes or fewer list none.
std::vector<std::string> porcelain_paths(std::string_view output);

// Carries out a whole run inside `session`; its events go to standard output as
// they are written, but it prints no result line.
awaitable<Result<SessionRunResult, SessionError>> run_in_session(const RunSpec& spec,
                                                                 std::optional<std::filesystem::path> kernel,
                                                                 std::optional<std::filesystem::path> rootfs,
                                                                 std::optional<std::filesystem::path> firecracker,
                                                                 bool manage_firewall, Session session);

}  // namespace retort
