/*
 * Builds a run's workspace from a session's branch pool by running a hardened git as the acting
 * user. workspace_git_command wraps every git call with fixed configuration overrides, nulled
 * environment entries, null standard input and the user's ids. ensure_pool_ref and
 * run_workspace_git run such commands under output bounds and a cut-off, turning failures into
 * MaterializeError. materialize_workspace first checks every needed pool branch, then clears the
 * workspace, clones the base, fetches the imports, checks out the run branch and strips the
 * clone's traces of the pool. Each git child is awaited before the next one starts.
 */
#include "session/workspace_materializer.hpp"

#include <unistd.h>

#include <system_error>

#include "base/bounded_run.hpp"
#include "base/dirs.hpp"
#include "base/file_tree.hpp"
#include "core/branch_pool.hpp"
#include "base/utf8.hpp"
#include "core/run_dir.hpp"
#include "core/target_user.hpp"

namespace retort {
namespace fs = std::filesystem;

std::string MaterializeError::to_string() const {
  struct Text {
    std::string operator()(const Io& e) const { return fmt::format("io error: {}", e.error); }
    std::string operator()(const Git& e) const { return fmt::format("git error in {}: {}", e.context, e.message); }
    std::string operator()(const PoolRefNotFound& e) const {
      return fmt::format("pool ref {} not found in pool; was it mirrored at session open?", e.name);
    }
  };
  return std::visit(Text{}, value);
}

fs::path workspace_path_for(const fs::path& dir, std::string_view suffix) {
  // E.g. dir "/srv/runs/r1" and suffix "w" give "/srv/runs/.workspace/r1-w"; "/" and a bare "r1"
  // have no usable parent and go under the temporary directory, and "/" also has no filename, so
  // its last component is "-w".
  fs::path parent = dir.has_parent_path() && dir.parent_path() != dir ? dir.parent_path() : temp_dir();
  std::string name = dir.has_filename() ? utf8_lossy(dir.filename().native()) : std::string();
  return parent / ".workspace" / fmt::format("{}-{}", name, suffix);
}

Command workspace_git_command(std::vector<std::string> args) {
  // The -c pairs go before args because git takes them as global options ahead of the subcommand.
  // protocol.allow=never with protocol.file.allow=always still lets the local-path clone and
  // fetches below work, and the empty credential.helper clears any helper list.
  std::vector<std::string> hardened = {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false",
                                       "-c", "credential.helper=",       "-c", "core.sshCommand=false",
                                       "-c", "protocol.allow=never",     "-c", "protocol.file.allow=always"};
  hardened.insert(hardened.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  Command cmd("git", std::move(hardened));
  cmd.set_env("GIT_CONFIG_NOSYSTEM", "1").set_env("GIT_CONFIG_GLOBAL", "/dev/null").set_env("GIT_TERMINAL_PROMPT", "0");
  // Each name is paired with nullopt; the variables name git's repository, index, configuration,
  // prompt helpers, SSH command and exec paths.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_ASKPASS", "SSH_ASKPASS", "GIT_SSH",
                           "GIT_SSH_COMMAND", "GIT_CONFIG", "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS",
                           "GIT_EXEC_PATH", "GIT_TEMPLATE_DIR"}) {
    cmd.env.emplace_back(name, std::nullopt);
  }
  cmd.in = Stdio::Null;
  // Callers that work in a directory name it; the rest run from the root, not
  // from wherever the program was started, which the user may not be able to
  // enter.
  cmd.cwd = "/";
  // Set only when the program acts for a user.
  if (const auto& user = acting_user()) cmd.user = user->ids;
  return cmd;
}

namespace {

// Includes the process id, so every git child of one process gets the same tree name.
std::string materializer_tree_name() { return fmt::format("retort-materialize-{}", ::getpid()); }

}  // namespace

awaitable<Result<void, MaterializeError>> ensure_pool_ref(fs::path pool, std::string name,
                                                          std::shared_ptr<CutOff> cut_off) {
  std::vector<std::string> args = {"show-ref", "--verify", "--quiet", "refs/heads/" + name};
  Command cmd = workspace_git_command(std::move(args));
  // Run inside the pool so that show-ref reads the pool's refs.
  cmd.cwd = pool.native();
  OutputBounds bounds;
  bounds.cut_off = std::move(cut_off);
  auto out = co_await run_bounded(std::move(cmd), materializer_tree_name(), bounds);
  if (!out) co_return fail(MaterializeError::Io{out.error().chain_text()});
  if (!out->bound_text().empty()) {
    co_return fail(MaterializeError::Git{"git show-ref refs/heads/" + name, std::string(out->bound_text().substr(1))});
  }
  // Any other non-zero exit, not only a missing ref, is reported as PoolRefNotFound.
  if (!out->status.success()) co_return fail(MaterializeError::PoolRefNotFound{std::move(name)});
  co_return Result<void, MaterializeError>{};
}

awaitable<Result<void, MaterializeError>> run_workspace_git(std::vector<std::string> args,
                                                            std::shared_ptr<CutOff> cut_off) {
  std::string context = "git";
  // E.g. args {"-C", "/w", "remote", "remove", "origin"} give the context "git -C /w remote remove
  // origin".
  for (const auto& a : args) context += " " + a;
  OutputBounds bounds = transfer_bounds();
  bounds.cut_off = std::move(cut_off);
  auto out = co_await run_bounded(workspace_git_command(std::move(args)), materializer_tree_name(), bounds);
  if (!out) co_return fail(MaterializeError::Io{out.error().chain_text()});
  if (!out->success()) {
    // The message is the child's error output, with invalid UTF-8 replaced, followed by the bound
    // text.
    co_return fail(MaterializeError::Git{std::move(context), utf8_lossy(out->err) + std::string(out->bound_text())});
  }
  co_return Result<void, MaterializeError>{};
}

namespace {

// With the acting user's ids: the workspace is in the user's tree.
Result<void> replace_with_nothing(const fs::path& workspace, const std::shared_ptr<CutOff>& cut_off) {
  return as_acting_user([&] { return remove_tree(workspace, cut_off); });
}

// The directory of all workspaces: the agents' working trees are their
// user's alone, whatever the umask.
Result<void> make_workspaces_dir(const fs::path& workspace) {
  const fs::path parent = workspace.parent_path();
  // Only the .workspace directory is made private; the directories above it are created by
  // create_dirs.
  if (auto made = create_dirs(parent.parent_path()); !made) return made;
  return create_private_dir(parent);
}

Result<void> make_empty_workspace(const fs::path& workspace) {
  return as_acting_user([&]() -> Result<void> {
    if (auto made = make_workspaces_dir(workspace); !made) return made;
    return create_private_dir(workspace);
  });
}

// The clone's records of the pool's path: its reflogs ("clone: from <pool>")
// and the last fetch's heads.
Result<void> forget_sources(const fs::path& workspace) {
  // Both hold the pool's path; git removes the remote beforehand, and these two are removed by
  // hand.
  for (const char* name : {"logs", "FETCH_HEAD"}) {
    if (auto r = remove_tree(workspace / ".git" / name); !r) return r;
  }
  return {};
}

}  // namespace

awaitable<Result<void, MaterializeError>> materialize_workspace(fs::path pool, BranchingStrategy strategy,
                                                                fs::path workspace, std::string run_id,
                                                                std::optional<std::string> output_branch,
                                                                std::shared_ptr<CutOff> cut_off) {
  const auto* clone = std::get_if<BranchingStrategy::PoolClone>(&strategy.kind);
  // Any strategy other than PoolClone gets an empty private directory, and no git runs.
  if (!clone) {
    // The host agent needs a directory to start in, even an empty one.
    if (auto made = make_empty_workspace(workspace); !made) co_return fail(MaterializeError::Io{made.error().chain_text()});
    co_return Result<void, MaterializeError>{};
  }
  // All branches are checked before the workspace is removed, so a missing branch leaves an
  // existing workspace as it was.
  if (auto r = co_await ensure_pool_ref(pool, clone->base, cut_off); !r) co_return r;
  for (const auto& name : clone->import) {
    if (auto r = co_await ensure_pool_ref(pool, name, cut_off); !r) co_return r;
  }
  // Whatever sits at workspace, such as a previous run's tree, is removed so that the clone starts
  // in an empty place.
  if (auto removed = replace_with_nothing(workspace, cut_off); !removed) {
    co_return fail(MaterializeError::Io{removed.error().chain_text()});
  }
  if (auto made = as_acting_user([&] { return make_workspaces_dir(workspace); }); !made) {
    co_return fail(MaterializeError::Io{made.error().chain_text()});
  }
  std::string pool_text = path_text(pool);
  std::string workspace_text = path_text(workspace);
  // Argument lists are named locals (docs/STYLE.md, "Coroutines under g++ 12").
  std::vector<std::string> clone_args = {"clone",      "--single-branch", "--branch",    clone->base,
                                         "--no-local", pool_text,         workspace_text};
  // --no-local makes git copy through its transport instead of hard-linking the pool's objects, so
  // the workspace shares no files with the pool.
  if (auto r = co_await run_workspace_git(std::move(clone_args), cut_off); !r) co_return r;
  for (const auto& name : clone->import) {
    // E.g. the import "feat" fetches refs/heads/feat from the pool into refs/heads/feat of the
    // workspace.
    std::vector<std::string> fetch_args = {"-C",      workspace_text, "fetch", "--no-tags", pool_text,
                                           fmt::format("refs/heads/{0}:refs/heads/{0}", name)};
    if (auto r = co_await run_workspace_git(std::move(fetch_args), cut_off); !r) co_return r;
  }
  // E.g. the run id "r1" with no output branch gives "runs/r1".
  std::string run_branch = output_branch ? *output_branch : fmt::format("runs/{}", run_id);
  std::vector<std::string> checkout_args = {"-C", workspace_text, "checkout", "-b", run_branch};
  if (auto r = co_await run_workspace_git(std::move(checkout_args), cut_off); !r) co_return r;
  // The agent gets no pointer to the pool (the user's home, the session's
  // id): no remote, and no record of where the clone and the fetches came
  // from. What reads the pool later names it itself.
  std::vector<std::string> remote_args = {"-C", workspace_text, "remote", "remove", "origin"};
  if (auto r = co_await run_workspace_git(std::move(remote_args), cut_off); !r) co_return r;
  // Done as the acting user, whose files the clone's .git holds.
  if (auto forgot = as_acting_user([&] { return forget_sources(workspace); }); !forgot) {
    co_return fail(MaterializeError::Io{forgot.error().chain_text()});
  }
  co_return Result<void, MaterializeError>{};
}

}  // namespace retort
