#include "session/session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "agent/agent_history.hpp"
#include "agent/supervisor.hpp"
#include "base/std_streams.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/encoder.hpp"
#include "core/redactor.hpp"
#include "core/run_dir.hpp"
#include "core/run_spec.hpp"
#include "core/target_user.hpp"
#include "core/ulid.hpp"
#include "images/kernel.hpp"
#include "images/oci_cache.hpp"
#include "sandbox/firewall.hpp"
#include "sandbox/privileged_net.hpp"
#include "sandbox/sandbox_run.hpp"
#include "session/post_run_git.hpp"
#include "session/session_lock.hpp"
#include "session/workspace_materializer.hpp"
#include "vm/sandbox_fetch.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoGitDetail = "BranchingStrategy::None \u2014 no commits possible";
constexpr std::string_view kUncommittedDetail = "uncommitted files are dropped \u2014 Pool ref reflects commits only";
constexpr std::string_view kNoCommitsDetail = "agent produced no commits; no Pool ref written";

SessionError io_error_of(const Error& e) { return SessionError::Io{e.chain_text()}; }

std::optional<UserIds> acting_ids() {
  const auto& user = acting_user();
  return user ? std::optional<UserIds>(user->ids) : std::nullopt;
}

struct SandboxPaths {
  fs::path kernel;
  fs::path rootfs;
};

awaitable<Result<SandboxPaths, SessionError>> resolve_sandbox_inputs(const RunSpec& spec,
                                                                     const std::optional<fs::path>& kernel,
                                                                     const std::optional<fs::path>& rootfs) {
  SandboxPaths paths;
  if (kernel) {
    paths.kernel = *kernel;
  } else {
    auto ensured = co_await ensure_kernel();
    if (!ensured) co_return fail(SessionError::Git{"ensure_kernel", ensured.error().chain_text()});
    paths.kernel = std::move(*ensured);
  }
  if (rootfs) {
    paths.rootfs = *rootfs;
    co_return paths;
  }
  std::string image;
  if (spec.oci_image) {
    image = *spec.oci_image;
  } else if (spec.adapter == "pi") {
    image = PI_IMAGE;
  } else if (spec.adapter == "codex") {
    image = CODEX_IMAGE;
  } else {
    co_return fail(SessionError::Git{
        "resolve_sandbox_inputs",
        "sandbox mode requires a rootfs: set RunBackend.rootfs, RunSpec.oci_image, or use an adapter that "
        "declares an OCI image"});
  }
  auto resolved = co_await resolve_rootfs(image);
  if (!resolved) co_return fail(SessionError::Git{fmt::format("resolve_rootfs({})", image), resolved.error().chain_text()});
  paths.rootfs = std::move(*resolved);
  co_return paths;
}

// `git <args>` in the workspace, hardened and as the acting user.
awaitable<Result<Output>> workspace_git(const fs::path& workspace, std::vector<std::string> args) {
  Command cmd = workspace_git_command(std::move(args));
  cmd.cwd = workspace.native();
  co_return co_await run_output(std::move(cmd));
}

awaitable<Result<std::string, SessionError>> git_rev_parse(const fs::path& dir, std::string rev) {
  std::vector<std::string> args = {"rev-parse", rev};
  auto out = co_await workspace_git(dir, std::move(args));
  if (!out) co_return fail(io_error_of(out.error()));
  if (!out->status.success()) {
    co_return fail(SessionError::Git{fmt::format("rev-parse {} in {}", rev, path_text(dir)), utf8_lossy(out->err)});
  }
  co_return std::string(trim_white_space(utf8_lossy(out->out)));
}

Result<void, SessionError> emit_warning(Encoder& encoder, Json payload) {
  if (auto r = emit_event(encoder, "run_warning", payload); !r) return fail(io_error_of(r.error()));
  return {};
}

// Whether anything is at `path`, looked up with the acting user's ids.
bool exists_for_user(const fs::path& path) {
  auto found = as_acting_user([&]() -> Result<bool> {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  });
  return found && *found;
}

// Removes a run's workspace (with the acting user's ids) when it goes, unless
// it was removed before.
struct WorkspaceRemoval {
  fs::path workspace;
  bool done = false;

  void remove_now() {
    if (std::exchange(done, true)) return;
    (void)as_acting_user([&]() -> Result<void> {
      std::error_code ec;
      fs::remove_all(workspace, ec);  // never follows a link
      return {};
    });
  }
  ~WorkspaceRemoval() { remove_now(); }
};

struct HostImport {
  const RunSpec& spec;
  const Session& session;
  const std::string& run_id;
  const fs::path& workspace;
  const fs::path& history_dir;
  // HEAD of the workspace when the agent started, when there was one.
  const std::optional<std::string>& start_commit;
};

// `git rev-parse <rev>` after the run, through `git`.
awaitable<Result<std::string, SessionError>> post_run_rev_parse(const PostRunGit& git, const fs::path& dir,
                                                                std::string rev) {
  std::vector<std::string> args = {"rev-parse", rev};
  auto out = co_await git.run(std::move(args));
  if (!out) co_return fail(io_error_of(out.error()));
  if (!out->success()) {
    co_return fail(SessionError::Git{fmt::format("rev-parse {} in {}", rev, path_text(dir)), utf8_lossy(out->err)});
  }
  co_return std::string(trim_white_space(utf8_lossy(out->out)));
}

// The workspace's uncommitted paths: a count, and the first
// `kMaxReportedPaths` of them. Empty when git fails.
awaitable<PorcelainPaths> uncommitted_paths(const PostRunGit& git) {
  PorcelainPaths paths(kMaxReportedPaths);
  // Explicit options: the agent's configuration neither hides untracked
  // files nor makes git descend into submodules (and run their git).
  std::vector<std::string> args = {"status", "--porcelain", "--untracked-files=normal", "--ignore-submodules=dirty"};
  auto status = co_await git.run(std::move(args), [&](std::string_view piece) { paths.feed(piece); });
  paths.finish();
  // A status cut short by its bounds still tells how much at least is left.
  if (!status || !(status->status.success() || status->cut || status->timed_out)) co_return PorcelainPaths(0);
  co_return paths;
}

// Brings a host run's commits into the pool; the result says what came back.
awaitable<Result<SessionRunResult, SessionError>> import_host_result(const HostImport& in, Encoder& encoder) {
  auto copied = as_acting_user([&] { return capture_agent_history(in.spec.adapter, in.workspace, in.history_dir); });
  if (!copied) print_stderr_line(fmt::format("[session] agent-history narrow copy warning: {}", copied.error()));

  SessionRunResult result{in.run_id, std::nullopt, std::nullopt, {}};
  if (!exists_for_user(in.workspace / ".git")) {
    Json payload = {{"reason", "no_git_in_workspace"}, {"detail", kNoGitDetail}};
    if (auto r = emit_warning(encoder, std::move(payload)); !r) {
      co_return fail(std::move(r).error());
    }
    co_return result;
  }
  auto git = co_await PostRunGit::open(in.workspace, fmt::format("retort-{}-git", in.run_id));
  if (!git) co_return fail(SessionError::Git{fmt::format("config in {}", path_text(in.workspace)), git.error().chain_text()});
  auto head = co_await post_run_rev_parse(*git, in.workspace, "HEAD");
  if (!head) co_return fail(std::move(head).error());
  // Commits count against where the agent started, not against a branch the
  // agent (or anyone writing the pool meanwhile) may have moved or deleted.
  std::string base = *head;
  if (in.start_commit) {
    base = *in.start_commit;
  } else if (std::holds_alternative<BranchingStrategy::PoolClone>(in.spec.branching_strategy.kind)) {
    const auto& clone = std::get<BranchingStrategy::PoolClone>(in.spec.branching_strategy.kind);
    if (auto b = co_await post_run_rev_parse(*git, in.workspace, "refs/heads/" + clone.base)) base = std::move(*b);
  }
  const bool committed = *head != base;

  PorcelainPaths uncommitted = co_await uncommitted_paths(*git);
  // Paths may be named after a secret: the result line shows none.
  if (const auto redactor = encoder.redactor()) {
    for (auto& path : uncommitted.kept()) path = redactor->redact(path);
  }
  result.uncommitted_paths = std::move(uncommitted.kept());
  if (uncommitted.count() > 0) {
    Json payload = {{"reason", "uncommitted_changes"},
                    {"count", uncommitted.count()},
                    {"paths", result.uncommitted_paths},
                    {"detail", kUncommittedDetail}};
    if (auto r = emit_warning(encoder, std::move(payload)); !r) co_return fail(std::move(r).error());
  }
  if (!committed) {
    Json payload = {{"reason", "no_commits"}, {"detail", kNoCommitsDetail}};
    if (auto r = emit_warning(encoder, std::move(payload)); !r) {
      co_return fail(std::move(r).error());
    }
    co_return result;
  }
  auto fetched =
      co_await hardened_fetch(in.session.pool, in.workspace / ".git", in.run_id, in.spec.output_branch, acting_ids());
  if (!fetched) co_return fail(SessionError::SandboxFetch{std::move(fetched).error()});
  result.pool_sha = *head;
  result.output_branch_pushed = in.spec.output_branch;
  co_return result;
}

awaitable<std::optional<std::string>> read_pool_sha(const BranchPool& pool, const std::string& run_id) {
  std::vector<std::string> args = {"rev-parse", "--verify", run_ref_name(run_id)};
  auto out = co_await run_pool_git(pool.path, std::move(args), pool.owner);
  if (!out) co_return std::nullopt;
  co_return std::string(trim_white_space(utf8_lossy(out->out)));
}

}  // namespace

Json session_spec_json(const RunSpec& spec) {
  Json strategy;
  if (const auto* clone = std::get_if<BranchingStrategy::PoolClone>(&spec.branching_strategy.kind)) {
    strategy = {{"kind", "pool-clone"}, {"base", clone->base}, {"import", clone->import}};
  } else {
    strategy = {{"kind", "none"}};
  }
  Json env_keys = Json::array();
  for (const auto& [key, value] : spec.env) env_keys.push_back(key);
  return {{"adapter", spec.adapter},
          {"branching_strategy", std::move(strategy)},
          {"cmd", spec.cmd},
          {"env_keys", std::move(env_keys)},
          {"output_branch", spec.output_branch ? Json(*spec.output_branch) : Json(nullptr)},
          {"wall_clock_seconds", spec.wall_clock_seconds}};
}

std::string current_user_name() {
  auto user = SystemUserDb().user_by_uid(::getuid());
  return user ? user->name : "root";
}

awaitable<Result<SessionRunResult, SessionError>> run_in_session(const RunSpec& spec, std::optional<fs::path> kernel,
                                                                 std::optional<fs::path> rootfs,
                                                                 std::optional<fs::path> firecracker,
                                                                 bool manage_firewall, Session session) {
  const bool sandboxed = kernel || rootfs || spec.oci_image;
  std::optional<SandboxPaths> sandbox;
  if (sandboxed) {
    auto inputs = co_await resolve_sandbox_inputs(spec, kernel, rootfs);
    if (!inputs) co_return fail(std::move(inputs).error());
    sandbox = std::move(*inputs);
  }
  PrivNetHandle privnet = spawn_privileged_net();
  if (sandboxed) {
    auto refused = co_await probe_host_firewall(privnet, manage_firewall);
    if (refused) co_return fail(SessionError::Other{*refused});
  }
  // Held for the whole run: close, discard and purge are refused meanwhile.
  auto run_lock = lock_session(session, SessionLockKind::Run);
  if (!run_lock) co_return fail(std::move(run_lock).error());
  if (auto accepted = session_transition(session.meta.state, SessionEvent::AcceptRun); !accepted) {
    co_return fail(SessionError::Transition{accepted.error()});
  }
  // The pool is the user's: git works on it with the user's ids.
  if (!session.pool.owner) session.pool.owner = acting_ids();

  std::string run_id = new_ulid();
  // An output branch the pool cannot take is refused before the agent works
  // for nothing, and before anything of the run is made.
  if (auto free = co_await ensure_run_refs_free(session.pool, spec.output_branch, run_id); !free) {
    co_return fail(SessionError::Pool{std::move(free).error()});
  }
  auto run_dir = as_acting_user([&] { return create_run_dir(session.dir, run_id); });
  if (!run_dir) co_return fail(io_error_of(run_dir.error()));

  fs::path workspace = workspace_path_for(session.dir, run_id);
  // A run that fails before its agent starts leaves no workspace behind.
  WorkspaceRemoval removal{workspace};
  auto materialized =
      co_await materialize_workspace(session.pool.path, spec.branching_strategy, workspace, run_id, spec.output_branch);
  if (!materialized) co_return fail(SessionError::WorkspaceMaterialize{std::move(materialized).error()});
  std::optional<std::string> start_commit;
  if (!sandboxed && std::holds_alternative<BranchingStrategy::PoolClone>(spec.branching_strategy.kind)) {
    if (auto head = co_await git_rev_parse(workspace, "HEAD")) start_commit = std::move(*head);
  }

  std::string spec_text = dump_compact(session_spec_json(spec));
  warn_if_unwritten(run_dir->spec_path(), as_acting_user([&] { return write_spec_json(*run_dir, spec_text); }));
  RunMeta meta;
  meta.run_id = run_id;
  meta.started_at = now_timestamp();
  meta.resource_limits = ResourceLimits::of(spec);
  warn_if_unwritten(run_dir->meta_path(), as_acting_user([&] { return write_run_meta(*run_dir, meta); }));

  std::optional<Redactor> redactor;
  if (!spec.secrets.empty()) {
    auto built = new_redactor(spec.secrets);
    if (!built) co_return fail(SessionError::RedactorBuild{built.error().message()});
    redactor = std::move(*built);
  }
  auto encoder = as_acting_user([&]() -> Result<Encoder> {
    if (auto made = create_private_file(run_dir->transcript_path()); !made) return fail(std::move(made).error());
    return open_transcript(run_id, run_dir->transcript_path(), std::move(redactor));
  });
  if (!encoder) co_return fail(io_error_of(encoder.error()));
  Json started = {{"adapter", spec.adapter},
                  {"session_id", session.meta.id},
                  {"transcript_path", path_text(run_dir->transcript_path())}};
  if (auto r = emit_event(*encoder, "run_started", started); !r) co_return fail(io_error_of(r.error()));
  fs::path history_dir = run_dir->path / "agent-history";

  Result<void> backend;
  if (sandbox) {
    HarvestTarget harvest{session.pool, spec.output_branch, history_dir, acting_ids()};
    std::string tap_owner = current_user_name();
    backend = co_await run_sandboxed_agent(sandbox->kernel, sandbox->rootfs, firecracker, spec, run_id, *encoder,
                                           workspace, privnet, tap_owner, &harvest, manage_firewall);
  } else {
    backend = co_await run_host_agent(spec, *encoder, workspace, std::nullopt);
  }

  Result<SessionRunResult, SessionError> imported = SessionRunResult{run_id, std::nullopt, std::nullopt, {}};
  if (sandbox) {
    if (backend) {
      imported->pool_sha = co_await read_pool_sha(session.pool, run_id);
      // A guest without a repository brought nothing back: no branch was made.
      if (imported->pool_sha) imported->output_branch_pushed = spec.output_branch;
    }
  } else {
    HostImport in{spec, session, run_id, workspace, history_dir, start_commit};
    imported = co_await import_host_result(in, *encoder);
  }

  meta.ended_at = now_timestamp();
  meta.exit_reason = !backend ? "supervisor_error" : !imported ? "extraction_error" : "agent_exit";
  warn_if_unwritten(run_dir->meta_path(), as_acting_user([&] { return write_run_meta(*run_dir, meta); }));
  removal.remove_now();
  if (!backend) co_return fail(SessionError::Supervisor{backend.error().chain_text()});
  co_return imported;
}

}  // namespace retort
