#include "cli/run_command.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/dirs.hpp"
#include "base/json_out.hpp"
#include "base/std_streams.hpp"
#include "core/paths.hpp"
#include "core/redactor.hpp"
#include "core/run_dir.hpp"
#include "core/target_user.hpp"
#include "sandbox/agent_run.hpp"
#include "session/session.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

// The process keeps its ids, so that it can still set up the sandbox's
// network; its data and cache directories move to the user's home, and all
// work there, and the agent itself, runs with the user's ids. Not a coroutine:
// g++ 12 mishandles braced temporaries in one.
void act_for(const TargetUser& user) {
  // The user's processes get a login's environment: nothing of root's.
  ActingUser acting{user_ids(user), user.home, login_environment(user, environ)};
  apply_user_env(user);
  set_acting_user(std::move(acting));
}

awaitable<Outcome> run_in_session_road(const RunArgs& args, RunSpec spec) {
  auto session = load_session(*args.session);
  if (!session)
    co_return Outcome::failure(
        fmt::format("session attach {} failed: {}", json_quote(*args.session), session.error()));
  auto result = co_await run_in_session(spec, args.kernel, args.rootfs, args.firecracker, args.manage_firewall,
                                        std::move(*session));
  if (!result) co_return Outcome::failure(fmt::format("session run failed: {}", result.error()));
  OrderedJson line = OrderedJson::object();
  line["output_branch_pushed"] = result->output_branch_pushed ? OrderedJson(*result->output_branch_pushed) : nullptr;
  line["pool_sha"] = result->pool_sha ? OrderedJson(*result->pool_sha) : nullptr;
  line["run_id"] = result->run_id;
  line["uncommitted_paths"] = result->uncommitted_paths;
  // As redacted as the spec it echoes ("output-branch" may hold a secret).
  auto text = redacted_json_text(dump_compact(line), spec.secrets);
  if (!text) co_return Outcome::failure(fmt::format("session run failed: {}", text.error()));
  co_return Outcome::result_line(*text, "the session-run result");
}

// A run without a session: its tree under `<sessions dir>/__cli__`, an empty
// workspace in its run directory, the `--spec` text as its `spec.json`.
class CliRoad : public RunRoad {
 public:
  explicit CliRoad(const RunArgs& args) : args_(args) {}

  Result<fs::path, RunFailure> runs_base() override {
    fs::path base = sessions_dir() / "__cli__";
    runs_dir_ = base / "runs";
    if (auto made = as_acting_user([&] { return create_dirs(base); }); !made) {
      return fail(road_failure(fmt::format("failed to create cli session dir {}: {}; {}", path_text(base),
                                           made.error(), kDataDirHint)));
    }
    return base;
  }
  std::string recorded_spec() const override { return args_.spec; }
  awaitable<Result<fs::path, RunFailure>> make_workspace(const RunDir& dir, const std::string&) override {
    fs::path workspace = dir.path / "workspace";
    if (auto made = as_acting_user([&] { return create_private_dir(workspace); }); !made)
      co_return fail(road_failure(
          fmt::format("failed to create workspace dir {}: {}; {}", path_text(workspace), made.error(), kDataDirHint)));
    co_return workspace;
  }
  void add_started_members(Json& payload, const fs::path& workspace) const override {
    payload["workspace_path"] = path_text(workspace);
  }
  std::optional<fs::path> host_history_dir(const RunDir& dir) const override { return dir.path / "agent-history"; }
  std::optional<HarvestTarget> harvest_target(const RunDir&) const override { return std::nullopt; }
  awaitable<bool> after_backend(bool, Encoder&, const RunDir&, const fs::path&) override { co_return true; }
  bool rootfs_before_run() const override { return false; }

  // The line of a failure of the road's own steps.
  const std::string& failed_line() const { return failed_line_; }
  // Where run directories are made, once `runs_base` has run.
  const fs::path& runs_dir() const { return runs_dir_; }

  static constexpr std::string_view kDataDirHint =
      "the run's records go under $XDG_DATA_HOME (else ~/.local/share) of the user the run acts for, who must be "
      "able to write there";

 private:
  RunFailure road_failure(std::string line) {
    failed_line_ = std::move(line);
    return RunFailure{RunStep::Road, Error()};
  }

  const RunArgs& args_;
  std::string failed_line_;
  fs::path runs_dir_;
};

Outcome failed_run(const RunFailure& f, const CliRoad& road) {
  switch (f.step) {
    case RunStep::Kernel:
      return Outcome::failure(fmt::format(
          "[retort-core] failed to acquire guest kernel: {:#}; give a kernel of your own with --kernel PATH or "
          "RETORT_KERNEL=PATH (README, \"Guest images\")",
          f.error));
    case RunStep::NoImage:
    case RunStep::Firewall: return Outcome::failure(f.error.message());
    case RunStep::RunDir:
      return Outcome::failure(fmt::format("failed to create run dir in {}: {}; {}", path_text(road.runs_dir()),
                                          f.error, CliRoad::kDataDirHint));
    case RunStep::Redactor: return Outcome::failure(fmt::format("invalid secrets: {}", f.error));
    case RunStep::Transcript: return Outcome::failure(fmt::format("failed to open transcript: {}", f.error));
    case RunStep::RunStarted:
      return Outcome::internal_error(fmt::format("write the run_started event: {:#}", f.error));
    case RunStep::Rootfs:
    case RunStep::Backend: return Outcome::failure(fmt::format("supervisor error: {:#}", f.error));
    case RunStep::Road: break;
  }
  return Outcome::failure(road.failed_line());
}

awaitable<Outcome> run_without_session(const RunArgs& args, const RunSpec& spec) {
  CliRoad road(args);
  SandboxChoice choice{args.kernel, args.rootfs, args.firecracker, args.manage_firewall};
  auto ran = co_await run_agent(spec, choice, road);
  if (!ran) co_return failed_run(ran.error(), road);
  co_return Outcome::success();
}

}  // namespace

// From here on every line the program writes on standard error goes through
// the run's redactor, as its transcript lines do. A secret with an empty value
// fails the run later, with its own line; it has nothing to hide.
void redact_standard_error(const TextMap& secrets) {
  TextMap hidden;
  for (const auto& [name, value] : secrets) {
    if (!value.empty()) hidden.emplace(name, value);
  }
  if (hidden.empty()) return;
  auto redactor = new_redactor(std::move(hidden));
  if (!redactor) return;
  set_stderr_filter([shared = std::make_shared<const Redactor>(std::move(*redactor))](std::string_view text) {
    return shared->redact(text);
  });
}

awaitable<Outcome> run_cmd(RunArgs args) {
  std::vector<std::string> warnings;
  auto spec = parse_run_spec(args.spec, &warnings);
  if (!spec) co_return Outcome::failure(fmt::format("invalid spec: {}", spec.error()));
  // Nothing to start: refused before anything is made, on either road.
  if (spec->cmd.empty()) {
    co_return Outcome::failure(
        "invalid spec: \"cmd\" is empty: give the agent's program and its arguments, as in "
        "\"cmd\":[\"claude\",\"-p\",\"...\"]");
  }
  redact_standard_error(spec->secrets);
  // A run specification of many unknown keys gets a few lines, not one per key.
  constexpr size_t kShownWarnings = 10;
  for (size_t i = 0; i < std::min(warnings.size(), kShownWarnings); ++i) {
    print_stderr_line(fmt::format("[retort-core] warning: {}", warnings[i]));
  }
  if (warnings.size() > kShownWarnings) {
    print_stderr_line(fmt::format("[retort-core] warning: {} more unknown names in the run specification",
                                  warnings.size() - kShownWarnings));
  }

  SystemUserDb users;
  auto target = resolve_target_user(read_host_identity(args.as_user), users);
  if (!target)
    co_return Outcome::failure(fmt::format("[retort-core] target-user resolution failed: {}", target.error()));
  if (*target) act_for(**target);

  if (args.session) co_return co_await run_in_session_road(args, std::move(*spec));
  co_return co_await run_without_session(args, *spec);
}

}  // namespace retort
