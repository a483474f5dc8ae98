#include "session/session.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

#include "agent/agent_history.hpp"
#include "agent/supervisor.hpp"
#include "base/atomic_file.hpp"
#include "base/cut_off.hpp"
#include "base/file_tree.hpp"
#include "base/std_streams.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/encoder.hpp"
#include "core/redactor.hpp"
#include "core/repo_files.hpp"
#include "core/run_dir.hpp"
#include "core/run_spec.hpp"
#include "core/target_user.hpp"
#include "sandbox/agent_run.hpp"
#include "session/post_run_git.hpp"
#include "session/run_warnings.hpp"
#include "session/session_lock.hpp"
#include "session/workspace_materializer.hpp"
#include "vm/firecracker.hpp"
#include "vm/harvest.hpp"
#include "vm/harvest_fetch.hpp"
#include "vm/harvest_kept.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

SessionError io_error_of(const Error& e) { return SessionError::Io{e.chain_text()}; }

// `text` with the run's secrets redacted, for what the run shows outside its transcript.
std::string redacted(const Encoder& encoder, std::string text) {
  auto redactor = encoder.redactor();
  return redactor ? redactor->redact(text) : text;
}

std::optional<UserIds> acting_ids() {
  const auto& user = acting_user();
  return user ? std::optional<UserIds>(user->ids) : std::nullopt;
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

Result<void, SessionError> warned(Result<void> written) {
  if (!written) return fail(io_error_of(written.error()));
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

// How far the import of a host run got: what a failed one may keep.
enum class ImportStage {
  Unchecked,  // the workspace has not passed its checks (yet)
  Refused,    // it failed them: nothing is ever fetched from it
  Nothing,    // nothing to bring back: no repository, or no commits
  Checked,    // it passed them
  Fetching,   // the fetch into the pool has begun
  Done,
};

bool is_cut(const std::shared_ptr<CutOff>& cut_off) { return cut_off && cut_off->is_cut(); }

struct HostImport {
  const RunSpec& spec;
  const Session& session;
  const std::string& run_id;
  const fs::path& workspace;
  const fs::path& history_dir;
  // HEAD of the workspace when the agent started, when there was one.
  const std::optional<std::string>& start_commit;
  // Ends every step of the import.
  std::shared_ptr<CutOff> cut_off;
  // Cut at once by a stop after the agent (and with `cut_off`): ends the steps
  // that keep none of the agent's work (the history copy, the list of
  // uncommitted paths), so that the grace goes to its commits.
  std::shared_ptr<CutOff> spare_cut_off;
  // How far it got.
  ImportStage* stage;
};

constexpr std::string_view kStoppedText =
    "stopped by a signal after the agent ended, before its results were imported";

// `check` of files that someone else wrote, off the scheduler's threads and
// with the acting user's ids.
awaitable<Result<void>> check_files(std::function<Result<void>()> check) {
  auto checked = spawn_blocking([check = std::move(check)] { return as_acting_user(check); });
  co_return co_await std::move(checked);
}

// The pool's files, before git reads it: the agent of an earlier or of this
// run could write it.
awaitable<Result<void, SessionError>> check_pool(const BranchPool& pool) {
  fs::path path = pool.path;
  // Named, not a temporary in the co_await (docs/STYLE.md, "Coroutines under g++ 12").
  auto check = check_files([path, cut_off = pool.cut_off] { return check_repository_files(path, cut_off); });
  auto checked = co_await std::move(check);
  if (!checked) co_return fail(SessionError::Other{fmt::format("pool refused: {}", checked.error())});
  co_return Result<void, SessionError>{};
}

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
// `kMaxReportedPaths` of them. Empty when git fails; nothing when `cut_off` ended it.
awaitable<std::optional<PorcelainPaths>> uncommitted_paths(const PostRunGit& git, std::shared_ptr<CutOff> cut_off) {
  PorcelainPaths paths(kMaxReportedPaths);
  // Explicit options: the agent's configuration neither hides untracked
  // files nor makes git descend into submodules (and run their git).
  std::vector<std::string> args = {"status", "--porcelain", "-z", "--untracked-files=normal",
                                   "--ignore-submodules=dirty"};
  auto status = co_await git.run(
      std::move(args), [&](std::string_view piece) { paths.feed(piece); }, std::move(cut_off));
  paths.finish();
  if (status && status->stopped) co_return std::nullopt;
  // A status cut short by its bounds still tells how much at least is left.
  if (!status || !(status->status.success() || status->cut || status->timed_out)) co_return PorcelainPaths(0);
  co_return paths;
}

// Brings a host run's commits into the pool; the result says what came back.
awaitable<Result<SessionRunResult, SessionError>> import_host_result(const HostImport& in, Encoder& encoder) {
  *in.stage = ImportStage::Unchecked;
  HistoryCopyOptions options{.redactor = encoder.redactor().get(),
                             .cut_off = in.spare_cut_off,
                             .claude_config_dir = claude_config_dir(in.spec.env)};
  auto copied =
      as_acting_user([&] { return capture_agent_history(in.spec.adapter, in.workspace, in.history_dir, options); });
  if (!copied) {
    print_stderr_line(redacted(encoder, fmt::format("[session] agent-history narrow copy warning: {}", copied.error())));
  }

  SessionRunResult result{in.run_id, std::nullopt, std::nullopt, {}};
  // What a stop after the agent left out is said, with what it kept.
  auto stop_told = [&](std::optional<std::string> kept) -> Result<void, SessionError> {
    if (!is_cut(in.spare_cut_off)) return {};
    return warned(warn_stopped_after_agent(encoder, kept));
  };
  if (!exists_for_user(in.workspace / ".git")) {
    *in.stage = ImportStage::Nothing;
    if (auto r = warned(warn_no_git_in_workspace(encoder)); !r) co_return fail(std::move(r).error());
    if (auto r = stop_told(std::nullopt); !r) co_return fail(std::move(r).error());
    co_return result;
  }
  // Nothing the agent left where git looks may hold git up or lead it away.
  fs::path workspace = in.workspace;
  auto check = check_files([workspace, cut_off = in.cut_off] { return check_work_tree_files(workspace, cut_off); });
  auto checked = co_await std::move(check);
  if (!checked) {
    // A walk the stop ended refused nothing.
    if (!is_cut(in.cut_off)) *in.stage = ImportStage::Refused;
    co_return fail(SessionError::Other{fmt::format("workspace refused after the run: {}", checked.error())});
  }
  *in.stage = ImportStage::Checked;
  OutputBounds bounds;
  bounds.cut_off = in.cut_off;
  auto git = co_await PostRunGit::open(in.workspace, fmt::format("retort-{}-git", in.run_id), bounds);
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

  // A stop after the agent leaves the list out; the commits come first.
  auto listed = co_await uncommitted_paths(*git, in.spare_cut_off);
  if (!listed && is_cut(in.cut_off)) co_return fail(SessionError::Other{std::string(kStoppedText)});
  if (listed) {
    PorcelainPaths& uncommitted = *listed;
    result.uncommitted_paths = std::move(uncommitted.kept());
    if (uncommitted.count() > 0) {
      auto r = warned(warn_uncommitted_changes(encoder, uncommitted.count(), result.uncommitted_paths));
      if (!r) co_return fail(std::move(r).error());
    }
  }
  if (!committed) {
    *in.stage = ImportStage::Nothing;
    if (auto r = warned(warn_no_commits(encoder)); !r) co_return fail(std::move(r).error());
    if (auto r = stop_told(std::nullopt); !r) co_return fail(std::move(r).error());
    co_return result;
  }
  if (auto pool = co_await check_pool(in.session.pool); !pool) co_return fail(std::move(pool).error());
  // A stop signal after the agent cuts the fetch off as it does every other git.
  HarvestContext fetch_ctx;
  auto on_cut = CutOff::on_cut(in.cut_off, [stop = fetch_ctx.stop] { stop->request("stop requested"); });
  *in.stage = ImportStage::Fetching;
  auto fetched = co_await hardened_fetch(in.session.pool, in.workspace / ".git", in.run_id, in.spec.output_branch,
                                         acting_ids(), fetch_ctx);
  if (!fetched) co_return fail(SessionError::SandboxFetch{std::move(fetched).error()});
  *in.stage = ImportStage::Done;
  result.pool_sha = *head;
  result.output_branch_pushed = in.spec.output_branch;
  if (auto r = stop_told("runs/" + in.run_id); !r) co_return fail(std::move(r).error());
  co_return result;
}

awaitable<std::optional<std::string>> read_pool_sha(const BranchPool& pool, const std::string& run_id) {
  std::vector<std::string> args = {"rev-parse", "--verify", run_ref_name(run_id)};
  auto out = co_await run_pool_git(pool.path, std::move(args), pool.owner, pool.bounds());
  if (!out) co_return std::nullopt;
  co_return std::string(trim_white_space(utf8_lossy(out->out)));
}

// How long the look for a run's branch after a failure may take: it runs
// after a stop too, which must not cut it, and must end well within the grace.
constexpr auto kKeptLookBound = std::chrono::seconds(3);

// The commit of `runs/<run id>` in the pool, looked up after the run failed or
// was stopped: the pool's files are checked first (nothing planted there may
// hold git up), and the look has a short bound of its own.
awaitable<std::optional<std::string>> kept_run_commit(const BranchPool& pool, const std::string& run_id) {
  if (run_id.empty()) co_return std::nullopt;
  auto checking = check_pool(pool);
  if (auto checked = co_await std::move(checking); !checked) co_return std::nullopt;
  OutputBounds bounds;
  bounds.time = kKeptLookBound;
  std::vector<std::string> args = {"rev-parse", "--verify", run_ref_name(run_id)};
  auto reading = run_pool_git(pool.path, std::move(args), pool.owner, std::move(bounds));
  auto out = co_await std::move(reading);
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

namespace {

// Each run in a session holds a lock on `<workspace>.lock` (flock, exclusive)
// for its whole length, taken before its workspace exists. A workspace whose
// lock can be had belongs to a run that ended without removing it: one that was
// killed, or one whose commits could not be brought into the pool and were
// kept there on purpose. The file says which road made the workspace: only a
// host run's workspace holds the agent's commits; a sandboxed run's are on its
// workspace disk, in the VM directory the file's second line names (which the
// directory's own mark must confirm: the file is the user's to write).
constexpr std::string_view kHostWorkspace = "host\n";
constexpr std::string_view kSandboxSeed = "sandbox\n";
constexpr std::string_view kVmDirWord = "vm-dir ";
// A workspace its run set out to remove: what a cut removal left holds
// nothing to bring back, only to remove.
constexpr std::string_view kRemovalLeft = "remove\n";
// How many stranded workspaces one run looks at: the session's own, a few at most.
constexpr size_t kMaxStrandedLooks = 64;
// How long one run spends removing what earlier runs left before its agent
// starts; a larger rest waits for the runs after it.
constexpr auto kLeftoverRemovalTime = std::chrono::seconds(60);

fs::path workspace_lock_path(const fs::path& workspace) {
  fs::path lock = workspace;
  lock += ".lock";
  return lock;
}

// What a sandboxed run's lock file says: its road, and where its VM
// directory is (a path with a line feed in it is not recorded).
std::string sandbox_lock_text(const std::string& run_id) {
  const std::string vm_dir = vm_dir_path(run_id).native();
  if (vm_dir.find('\n') != std::string::npos) return std::string(kSandboxSeed);
  return fmt::format("{}{}{}\n", kSandboxSeed, kVmDirWord, vm_dir);
}

// The VM directory a sandboxed run's lock file names, if any.
std::optional<fs::path> recorded_vm_dir(std::string_view text) {
  if (!text.starts_with(kSandboxSeed)) return std::nullopt;
  text.remove_prefix(kSandboxSeed.size());
  if (!text.starts_with(kVmDirWord) || !text.ends_with('\n')) return std::nullopt;
  text.remove_prefix(kVmDirWord.size());
  text.remove_suffix(1);
  if (text.empty() || text.find('\n') != std::string_view::npos) return std::nullopt;
  return fs::path(std::string(text));
}

// Opens (making it) and locks the lock file of `workspace` without waiting;
// nullopt when another process holds it. Opened with the acting user's ids.
std::optional<UniqueFd> lock_workspace(const fs::path& workspace, std::string_view road) {
  auto locked = as_acting_user([&]() -> Result<UniqueFd> {
    const fs::path path = workspace_lock_path(workspace);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kPrivateFileMode));
    if (!fd) return fail(last_os_error());
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a regular file");
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(last_os_error());
    if (!road.empty()) {
      if (::ftruncate(fd.get(), 0) != 0 || !write_all(fd.get(), road)) return fail(last_os_error());
    }
    return fd;
  });
  if (!locked) return std::nullopt;
  return std::move(*locked);
}

// Removes `workspace`, then its lock file, off the scheduler's threads with the
// acting user's ids, until `cut_off` is cut or `until` has passed; false
// when it was ended first (what is left stays for a later run).
awaitable<bool> remove_left_workspace(const fs::path& workspace, const std::shared_ptr<CutOff>& cut_off,
                                      std::chrono::steady_clock::time_point until) {
  auto ended = std::make_shared<CutOff>();
  auto linked = CutOff::on_cut(cut_off, [ended] { ended->cut(); });
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  timer.async_wait([ended](const asio::error_code& ec) {
    if (!ec) ended->cut();
  });
  auto removing = spawn_blocking([workspace, ended] {
    return as_acting_user([&]() -> Result<void> {
      if (auto removed = remove_tree(workspace, ended); !removed) return removed;
      ::unlink(workspace_lock_path(workspace).c_str());
      return {};
    });
  });
  Result<void> removed = co_await std::move(removing);
  timer.cancel();
  co_return removed.ok();
}

// The run ids of what the session's earlier runs left in `parent`: their
// workspaces, and lock files whose workspace has gone (a sandboxed run's
// kept disk), at most `kMaxStrandedLooks` of them, `this_run` left out.
std::vector<std::string> stranded_run_ids(const fs::path& parent, const std::string& prefix,
                                          const std::string& this_run) {
  auto listed = as_acting_user([&]() -> Result<std::vector<std::string>> {
    std::vector<std::string> ids;
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end && ids.size() < kMaxStrandedLooks;
         it.increment(ec)) {
      std::string name = it->path().filename().native();
      if (!name.starts_with(prefix)) continue;
      const bool lock_file = name.ends_with(".lock");
      std::string id = name.substr(prefix.size(), name.size() - prefix.size() - (lock_file ? 5 : 0));
      if (!is_session_id(id) || id == this_run) continue;
      if (it->is_symlink(ec) || (lock_file ? !it->is_regular_file(ec) : !it->is_directory(ec))) continue;
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
    return ids;
  });
  return listed ? std::move(*listed) : std::vector<std::string>();
}

void say_brought_back(const std::string& run_id, const fs::path& where) {
  print_stderr_line(fmt::format("[session] the commits of run {} left in {} are now in the pool as runs/{}", run_id,
                                path_text(where), run_id));
}

void say_left_there(const std::string& run_id, const fs::path& where, const HarvestError& why) {
  print_stderr_line(fmt::format(
      "[session] the commits of run {} left in {} could not be brought into the pool ({}); they stay there", run_id,
      path_text(where), why));
}

// Brings the commits on the workspace disk a sandboxed run of the session
// left (its harvest failed, or the program died before it) into the pool as
// `runs/<run id>`; true when nothing is left to keep: the commits are in the
// pool, or the disk holds none the program can read (then it says why).
awaitable<bool> bring_back_kept_disk(const Session& session, const std::string& run_id, const KeptDisk& kept) {
  const fs::path& disk = kept.image;
  auto reading = kept_run_commit(session.pool, run_id);
  std::optional<std::string> there = co_await std::move(reading);
  if (there) co_return true;
  HarvestContext ctx;
  auto on_cut = CutOff::on_cut(session.pool.cut_off, [stop = ctx.stop] { stop->request("stop requested"); });
  auto fetching = fetch_run_result(disk, session.pool, run_id, std::nullopt, acting_ids(), ctx);
  Result<void, HarvestError> fetched = co_await std::move(fetching);
  if (fetched) {
    // A guest that committed nothing past where it started leaves no branch,
    // as after a run whose harvest went well.
    auto checking = kept_run_commit(session.pool, run_id);
    std::optional<std::string> head = co_await std::move(checking);
    if (head && kept.base && *head == *kept.base) {
      std::vector<std::string> drop = {"update-ref", "-d", run_ref_name(run_id), *head};
      auto dropping = run_pool_git(session.pool.path, std::move(drop), session.pool.owner, session.pool.bounds());
      if (auto dropped = co_await std::move(dropping); dropped) {
        print_stderr_line(fmt::format("[session] the workspace disk {} left by run {} holds no commits; it is removed",
                                      path_text(disk), run_id));
        co_return true;
      }
    }
    say_brought_back(run_id, disk);
    co_return true;
  }
  // The disk itself is refused (or holds no repository): no later run would read it.
  if (std::holds_alternative<HarvestError::Debugfs>(fetched.error().value)) {
    print_stderr_line(fmt::format("[session] the workspace disk {} left by run {} brings nothing back ({}); it is removed",
                                  path_text(disk), run_id, fetched.error()));
    co_return true;
  }
  say_left_there(run_id, disk, fetched.error());
  co_return false;
}

// Brings the commits of the session's runs that ended without bringing them
// back (killed, stopped, or an import or harvest that failed) into the pool as
// `runs/<run id>`, then removes what those runs left, also what a removal that
// was cut short left. Only what is named for this session and a run id is
// looked at, and only a VM directory the program made and marked for this
// session's pool; a run still going on holds its lock and is left alone. Ends
// with the session pool's cut-off. Says on standard error what it did.
awaitable<void> bring_back_stranded_work(const Session& session, const std::string& this_run) {
  const std::shared_ptr<CutOff>& cut_off = session.pool.cut_off;
  const auto removal_until = std::chrono::steady_clock::now() + kLeftoverRemovalTime;
  const fs::path parent = workspace_path_for(session.dir, this_run).parent_path();
  const std::string prefix = utf8_lossy(session.dir.filename().native()) + "-";
  for (const auto& run_id : stranded_run_ids(parent, prefix, this_run)) {
    const fs::path workspace = parent / (prefix + run_id);
    auto lock = lock_workspace(workspace, "");
    if (!lock) continue;
    auto road = as_acting_user([&]() -> Result<std::string> {
      auto text = read_file(workspace_lock_path(workspace), 4096);
      if (!text) return fail(os_error(text.error()));
      return std::move(*text);
    });
    const bool host = road && *road == kHostWorkspace;
    std::optional<fs::path> vm_dir = road ? recorded_vm_dir(*road) : std::nullopt;
    std::optional<KeptDisk> disk = vm_dir ? kept_disk_for(*vm_dir, run_id, session.pool.path) : std::nullopt;
    if (disk) {
      auto bringing = bring_back_kept_disk(session, run_id, *disk);
      const bool settled = co_await std::move(bringing);
      if (!settled) continue;
      remove_vm_dir(*vm_dir);
    }
    bool bring = host && exists_for_user(workspace / ".git");
    if (bring) {
      auto reading = kept_run_commit(session.pool, run_id);
      std::optional<std::string> there = co_await std::move(reading);
      bring = !there;
    }
    if (bring) {
      // What a killed run's agent left was never checked: it is, as after a run.
      auto check = check_files([workspace, cut_off] { return check_work_tree_files(workspace, cut_off); });
      auto checked = co_await std::move(check);
      // Stopped: a later run looks again.
      if (is_cut(cut_off)) co_return;
      if (!checked) {
        print_stderr_line(fmt::format("[session] the workspace {} left by run {} is refused ({}); it is removed",
                                      path_text(workspace), run_id, checked.error()));
        bring = false;
      }
    }
    if (bring) {
      HarvestContext ctx;
      auto on_cut = CutOff::on_cut(cut_off, [stop = ctx.stop] { stop->request("stop requested"); });
      auto fetching = hardened_fetch(session.pool, workspace / ".git", run_id, std::nullopt, acting_ids(), ctx);
      Result<void, HarvestError> fetched = co_await std::move(fetching);
      if (!fetched) {
        say_left_there(run_id, workspace, fetched.error());
        continue;
      }
      say_brought_back(run_id, workspace);
    }
    auto removing = remove_left_workspace(workspace, cut_off, removal_until);
    if (!co_await std::move(removing)) co_return;
  }
}

// A run in a session: its records under the session, a clone of a pool branch
// as its workspace, the spec's summary as its `spec.json`, and its
// commits brought into the pool after the run.
class SessionRoad : public RunRoad {
 public:
  SessionRoad(const RunSpec& spec, bool sandboxed, Session& session)
      : spec_(spec), sandboxed_(sandboxed), session_(session) {}

  Result<void, RunFailure> accept() override {
    // Held for the whole run: close, discard and purge are refused meanwhile.
    // Taking it reads the record again.
    auto locked = lock_session(session_, SessionLockKind::Run);
    if (!locked) return road_failure(std::move(locked).error());
    lock_ = std::move(*locked);
    if (auto accepted = session_transition(session_.meta.state, SessionEvent::AcceptRun); !accepted) {
      return road_failure(named_transition(session_, accepted.error()));
    }
    // The pool is the user's: git works on it with the user's ids.
    if (!session_.pool.owner) session_.pool.owner = acting_ids();
    return {};
  }
  Result<fs::path, RunFailure> runs_base() override { return session_.dir; }
  std::string recorded_spec() const override { return dump_compact(session_spec_json(spec_)); }

  awaitable<Result<fs::path, RunFailure>> make_workspace(const RunDir&, const std::string& run_id) override {
    // Every git on the pool from here on ends with the run's work after its agent.
    session_.pool.cut_off = own_work_cut_off();
    if (auto checked = co_await check_pool(session_.pool); !checked) co_return road_failure(std::move(checked).error());
    // An output branch the pool cannot take is refused before the agent works
    // for nothing.
    if (auto free = co_await ensure_run_refs_free(session_.pool, spec_.output_branch, run_id); !free) {
      co_return road_failure(output_branch_refused(std::move(free).error()));
    }
    fs::path workspace = workspace_path_for(session_.dir, run_id);
    // The lock comes before the workspace: no other run may take it for stranded work.
    if (auto made = as_acting_user([&] { return create_private_dir(workspace.parent_path()); }); !made) {
      co_return road_failure(io_error_of(made.error()));
    }
    auto lock = lock_workspace(workspace, sandboxed_ ? sandbox_lock_text(run_id) : std::string(kHostWorkspace));
    if (!lock) {
      co_return road_failure(
          SessionError::Io{fmt::format("the lock of workspace {} cannot be taken", path_text(workspace))});
    }
    workspace_lock_ = std::move(*lock);
    auto bringing = bring_back_stranded_work(session_, run_id);
    co_await std::move(bringing);
    // Whatever ends the run from here on, its workspace goes with it, unless it
    // holds the only copy of the agent's commits.
    workspace_ = workspace;
    auto materialized = co_await materialize_workspace(session_.pool.path, spec_.branching_strategy, workspace,
                                                       run_id, spec_.output_branch, own_work_cut_off());
    if (!materialized) co_return road_failure(SessionError::WorkspaceMaterialize{std::move(materialized).error()});
    co_return workspace;
  }
  void add_started_members(Json& payload, const fs::path&) const override { payload["session_id"] = session_.meta.id; }

  awaitable<void> before_backend(const fs::path& workspace) override {
    if (!sandboxed_ && std::holds_alternative<BranchingStrategy::PoolClone>(spec_.branching_strategy.kind)) {
      if (auto head = co_await git_rev_parse(workspace, "HEAD")) start_commit_ = std::move(*head);
    }
  }
  // The session run copies the history itself, narrowly, after a host run.
  std::optional<fs::path> host_history_dir(const RunDir&) const override { return std::nullopt; }
  std::optional<HarvestTarget> harvest_target(const RunDir& dir) const override {
    return HarvestTarget{session_.pool,       spec_.output_branch, history_dir(dir), acting_ids(),
                         guest_uncommitted_, kept_disk_};
  }

  awaitable<bool> after_backend(bool backend_ok, Encoder& encoder, const RunDir& dir, const fs::path& workspace) override {
    imported_ = SessionRunResult{run_id(), std::nullopt, std::nullopt, {}};
    if (sandboxed_) {
      if (backend_ok) {
        imported_->pool_sha = co_await read_pool_sha(session_.pool, run_id());
        // A guest without a repository brought nothing back: no branch was made.
        if (imported_->pool_sha) imported_->output_branch_pushed = spec_.output_branch;
        imported_->uncommitted_paths = *guest_uncommitted_;
      }
    } else {
      fs::path history = history_dir(dir);
      HostImport in{spec_,        session_,           run_id(),
                    workspace,    history,            start_commit_,
                    own_work_cut_off(), spare_work_cut_off(), &stage_};
      imported_ = co_await import_host_result(in, encoder);
    }
    // Whatever failed once the run was cut off failed because it was.
    const bool cut = is_cut(own_work_cut_off());
    if (!imported_ && cut) imported_ = fail(SessionError::Other{std::string(kStoppedText)});
    // A host run's commits that did not reach the pool are not thrown away
    // with the workspace: it stays, and the session's next run checks it and
    // brings them in. So it does after a fetch that failed, and after a stop
    // that ended the import before a fetch (or a check) could end.
    const bool keepable = stage_ == ImportStage::Fetching ||
                          (cut && (stage_ == ImportStage::Unchecked || stage_ == ImportStage::Checked) &&
                           exists_for_user(workspace / ".git"));
    if (!imported_ && !sandboxed_ && keepable) {
      auto reading = kept_run_commit(session_.pool, run_id());
      std::optional<std::string> there = co_await std::move(reading);
      if (!there) {
        keep_workspace_ = true;
        imported_ = fail(SessionError::Other{fmt::format(
            "{}; the agent's work is kept in {}: the session's next run brings its commits into the pool as runs/{}",
            imported_.error(), path_text(workspace), run_id())});
      }
    }
    // The result line shows what the transcript shows: no secret.
    if (!imported_) {
      // The import's failure is the run's.
      failure_ = imported_.error();
      co_return false;
    }
    for (auto& path : imported_->uncommitted_paths) path = redacted(encoder, std::move(path));
    co_return true;
  }
  void after_end(const fs::path&) override {
    if (keep_workspace_) {
      workspace_.reset();
      workspace_lock_.reset();  // let the next run take it up
      return;
    }
    // A sandboxed run's kept disk is found through its lock file, which the
    // seed does not need.
    remove_workspace(kept_disk_->has_value());
  }
  // A run that ended before its agent started (a failed materialisation, a
  // redactor or a transcript that could not be made) leaves no workspace either.
  ~SessionRoad() override { remove_workspace(); }
  bool rootfs_before_run() const override { return true; }

  // The error of a failed step of this road.
  SessionError take_failure() { return std::move(failure_); }
  Result<SessionRunResult, SessionError> take_result() { return std::move(imported_); }

 private:
  static fs::path history_dir(const RunDir& dir) { return dir.path / "agent-history"; }
  // The pool's refusal of the run's branches, with what to do when the output
  // branch is one an earlier run made.
  SessionError output_branch_refused(BranchPoolError error) const {
    const auto* taken = std::get_if<BranchPoolError::RefExists>(&error.value);
    if (taken == nullptr || !spec_.output_branch || taken->name != *spec_.output_branch) {
      return SessionError::Pool{std::move(error)};
    }
    return SessionError::Other{fmt::format(
        "pool error: {}: session {} has branch {} from an earlier run; give this run another \"output-branch\" "
        "(or none: its commits stay as runs/<run id>)",
        error, session_.meta.id, quote_text(taken->name))};
  }
  void remove_workspace(bool keep_lock_file = false) {
    if (workspace_) {
      // Whatever a removal cut short leaves holds nothing to bring back; a
      // lock file kept names a disk that does.
      if (workspace_lock_ && !keep_lock_file) {
        const int fd = workspace_lock_->get();
        if (::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0) (void)write_all(fd, kRemovalLeft);
      }
      (void)as_acting_user([&]() -> Result<void> {
        // A removal the stop cut short leaves the rest for the next run to clear.
        if (remove_tree(*workspace_, own_work_cut_off()) && workspace_lock_ && !keep_lock_file) {
          ::unlink(workspace_lock_path(*workspace_).c_str());
        }
        return {};
      });
      workspace_.reset();
    }
    workspace_lock_.reset();
  }
  Unexpected<RunFailure> road_failure(SessionError error) {
    failure_ = std::move(error);
    return fail(RunFailure{RunStep::Road, Error()});
  }

  const RunSpec& spec_;
  const bool sandboxed_;
  Session& session_;
  SessionLock lock_;
  std::optional<fs::path> workspace_;
  std::optional<UniqueFd> workspace_lock_;
  bool keep_workspace_ = false;
  ImportStage stage_ = ImportStage::Unchecked;
  std::optional<std::string> start_commit_;
  // What the guest listed as left uncommitted, filled in by a sandboxed run.
  std::shared_ptr<std::vector<std::string>> guest_uncommitted_ = std::make_shared<std::vector<std::string>>();
  // Where a sandboxed run kept its workspace disk, its commits not in the pool.
  std::shared_ptr<std::optional<fs::path>> kept_disk_ = std::make_shared<std::optional<fs::path>>();
  Result<SessionRunResult, SessionError> imported_;
  SessionError failure_;
};

// Where a sandbox input came from, in the user's words.
std::string sandbox_input_source(const RunSpec& spec, RunStep step) {
  if (step == RunStep::Kernel) return "the guest kernel (no --kernel given)";
  if (spec.oci_image) return fmt::format("the root filesystem of \"oci-image\" {}", *spec.oci_image);
  return fmt::format("the root filesystem of the default image {} (no --rootfs or \"oci-image\" given)",
                     default_rootfs_image(spec));
}

SessionError session_error_of(RunFailure f, const RunSpec& spec, SessionRoad& road) {
  switch (f.step) {
    case RunStep::Kernel:
    case RunStep::Rootfs:
      return SessionError::SandboxInput{sandbox_input_source(spec, f.step), std::move(f.error)};
    case RunStep::NoImage:
    case RunStep::Firewall: return SessionError::Other{f.error.message()};
    case RunStep::RunDir:
    case RunStep::Transcript:
    case RunStep::RunStarted: return io_error_of(f.error);
    case RunStep::Redactor: return SessionError::RedactorBuild{f.error.message()};
    case RunStep::Backend: return SessionError::Supervisor{std::move(f.error)};
    case RunStep::Road: break;
  }
  return road.take_failure();
}

// A failed run whose commits reached the pool all the same (its output branch
// taken by another run, a stop after the fetch) says where they are.
awaitable<SessionError> with_kept_commits(SessionError error, const Session& session, const std::string& run_id) {
  auto reading = kept_run_commit(session.pool, run_id);
  std::optional<std::string> kept = co_await std::move(reading);
  if (!kept) co_return error;
  co_return SessionError::Other{fmt::format("{}; the run's commits are kept in the session's pool as runs/{} ({})",
                                            error, run_id, *kept)};
}

}  // namespace

awaitable<Result<SessionRunResult, SessionError>> run_in_session(const RunSpec& spec, std::optional<fs::path> kernel,
                                                                 std::optional<fs::path> rootfs,
                                                                 std::optional<fs::path> firecracker,
                                                                 bool manage_firewall, Session session) {
  SandboxChoice choice{std::move(kernel), std::move(rootfs), std::move(firecracker), manage_firewall};
  SessionRoad road(spec, choice.sandboxed(spec), session);
  auto ran = co_await run_agent(spec, choice, road);
  if (!ran) {
    auto telling = with_kept_commits(session_error_of(std::move(ran).error(), spec, road), session, road.run_id());
    SessionError told = co_await std::move(telling);
    co_return fail(std::move(told));
  }
  co_return road.take_result();
}

}  // namespace retort
