/*
 * Reads a run's results out of a workspace image that the guest wrote. Both entry points start a
 * WholeLimit, which asks for a stop once the overall time passes. They then replay the journal and
 * size a budget from the image. After that, fetch_repository_if_any checks the branch names and
 * refs and makes a scratch directory, and fetch_copy rdumps "/.git" into it, checks that it is a
 * real directory, prepares it, replaces its config, bounds its objects and fetches it. The scratch
 * directory is removed before the result returns. fetch_run_result treats a missing "/.git" as an
 * error; harvest_guest_results treats it as bringing no commits, then copies the agent history
 * under the same budget.
 */
#include "vm/harvest.hpp"

#include <sys/stat.h>

#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include <memory>

#include "vm/harvest_budget.hpp"
#include "vm/harvest_history.hpp"
#include "vm/harvest_jail.hpp"

namespace retort {
namespace fs = std::filesystem;

// std::visit picks the overload for whichever alternative the variant holds, and each overload
// prefixes its own kind, so a Stopped whose why is "x" reads "harvest stopped: x".
std::string HarvestError::to_string() const {
  struct Text {
    std::string operator()(const Io& e) const { return fmt::format("io error: {}", e.error); }
    std::string operator()(const Pool& e) const { return fmt::format("pool error: {}", e.error); }
    std::string operator()(const GitFetch& e) const { return fmt::format("hardened git fetch failed: {}", e.output); }
    std::string operator()(const Debugfs& e) const { return fmt::format("debugfs error in {}: {}", e.what, e.detail); }
    std::string operator()(const Stopped& e) const { return fmt::format("harvest stopped: {}", e.why); }
  };
  return std::visit(Text{}, value);
}

namespace {

// What the fetch's errors about the image's "/.git" name.
std::string rdump_git_text(const fs::path& image) { return fmt::format("rdump /.git from {}", operand_text(image)); }

// The time limit of a whole harvest: the harvest is stopped when it passes.
class WholeLimit {
 public:
  WholeLimit(const Executor& ex, const HarvestContext& ctx)
      : timer_(std::make_shared<asio::steady_timer>(ex, ctx.limits.whole)) {
    // The handler holds its own shared_ptr, which keeps the timer alive until the handler has run
    // even after the WholeLimit is gone. A stop is requested only on a clean expiry; a cancelled
    // wait arrives with an error code and does nothing.
    timer_->async_wait([stop = ctx.stop, timer = timer_, limit = ctx.limits.whole](const asio::error_code& ec) {
      if (!ec) stop->request(fmt::format("no result within {}", limit_text(limit)));
    });
  }
  WholeLimit(const WholeLimit&) = delete;
  WholeLimit& operator=(const WholeLimit&) = delete;
  // Cancelling here means a harvest that ends in time never has its stop requested, whichever
  // co_return ends the coroutine that owns this object.
  ~WholeLimit() { timer_->cancel(); }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

bool is_directory_itself(const fs::path& path) {
  struct stat st;
  // lstat rather than stat, so a symbolic link named .git that points at a directory still fails
  // this test.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The repository copied out of the image into `scratch`, prepared and fetched;
// false when the image holds nothing at "/.git".
awaitable<Result<bool, HarvestError>> fetch_copy(const fs::path& image, const BranchPool& pool, const fs::path& scratch,
                                               const std::string& run_id,
                                               const std::optional<std::string>& output_branch,
                                               const std::optional<UserIds>& fetch_user, ResultBudget& budget,
                                               const HarvestContext& ctx) {
  const auto owner = copy_owner(fetch_user);
  const std::string source = "/.git";
  auto found = co_await debugfs_rdump(image, source, scratch, owner, &budget, ctx);
  if (!found) co_return fail(std::move(found).error());
  // A successful rdump that found nothing at "/.git" is not an error here; the callers decide what
  // a missing repository means.
  if (!*found) co_return false;
  const fs::path git_dir = scratch / ".git";
  // A `.git` file or link would point git at a repository outside the copy.
  if (!is_directory_itself(git_dir)) {
    co_return fail(debugfs_error(rdump_git_text(image), ".git in workspace ext4 is not a directory"));
  }
  auto prepare = [git_dir] { return prepare_copy(git_dir); };
  auto preparing = as_owner(owner, prepare);
  // prepare_copy runs with the owner's ids. An outer failure is an I/O error; an inner value means
  // the copy was refused, and its detail is reported as a debugfs error.
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return fail(io_error(prepared.error()));
  if (*prepared) co_return fail(debugfs_error(rdump_git_text(image), (*prepared)->detail));

  // The settings to keep are read first and then written over the copy's config, both as the
  // owner, so git never reads the guest's own configuration.
  auto config = co_await kept_config(git_dir, owner, ctx);
  if (!config) co_return fail(std::move(config).error());
  auto replace = [git_dir, text = std::move(*config)] { return replace_config(git_dir, text); };
  auto replacing = as_owner(owner, replace);
  if (auto replaced = co_await std::move(replacing); !replaced) co_return fail(io_error(replaced.error()));
  // The copied object store is checked against the budget's data bytes before any git process
  // reads it.
  auto sized = co_await objects_within(git_dir, owner, budget.data_bytes, ctx);
  if (!sized) co_return fail(std::move(sized).error());

  auto fetched = co_await hardened_fetch(pool, git_dir, run_id, output_branch, fetch_user, ctx);
  if (!fetched) co_return fail(std::move(fetched).error());
  co_return true;
}

// The work of `fetch_run_result`; false, with nothing fetched, when the image
// holds nothing at "/.git".
awaitable<Result<bool, HarvestError>> fetch_repository_if_any(const fs::path& image, const BranchPool& pool,
                                                            const std::string& run_id,
                                                            const std::optional<std::string>& output_branch,
                                                            const std::optional<UserIds>& fetch_user,
                                                            ResultBudget& budget, const HarvestContext& ctx) {
  // Only the ref check uses the user's pool; fetch_copy is handed the original pool together with
  // fetch_user.
  const BranchPool user_pool = pool_for_user(pool, fetch_user);
  // The output branch may be taken meanwhile: that is found once the commits
  // are safe as runs/<run id> (`hardened_fetch`).
  if (auto named = check_output_branch_name(output_branch, run_id); !named) {
    co_return fail(pool_error(std::move(named).error()));
  }
  if (auto free = co_await ensure_run_refs_free(user_pool, std::nullopt, run_id); !free) {
    co_return fail(pool_error(std::move(free).error()));
  }
  // Checked before any scratch directory exists, so refusing to fetch as root leaves nothing to
  // clean up.
  if (root_without_user(fetch_user)) {
    co_return fail(git_fetch_error("running as root without a target user to fetch as"));
  }
  auto creating = HarvestScratch::create(copy_owner(fetch_user));
  auto scratch = co_await std::move(creating);
  if (!scratch) co_return fail(io_error(scratch.error()));
  auto fetched = co_await fetch_copy(image, pool, scratch->path(), run_id, output_branch, fetch_user, budget, ctx);
  // Removal is awaited whatever fetch_copy returned, and its result is passed on unchanged.
  co_await HarvestScratch::remove(std::move(*scratch));
  co_return fetched;
}

Result<ResultBudget, HarvestError> budget_of(const fs::path& image, const HarvestContext& ctx) {
  auto budget = ResultBudget::of_image(image, ctx.limits.max_names);
  if (budget) return *budget;
  // Only refusals marked by_guest fail here (disk remade, journal not replayed, errors recorded).
  // An open or stat failure of the host's own gives a default-constructed budget instead.
  if (budget.error().by_guest) return fail(debugfs_error(rdump_git_text(image), budget.error().error.message()));
  // A missing image is debugfs's to report.
  return ResultBudget();
}

}  // namespace

awaitable<Result<void, HarvestError>> fetch_run_result(const fs::path& image, const BranchPool& pool, std::string run_id,
                                                     std::optional<std::string> output_branch,
                                                     std::optional<UserIds> fetch_user, HarvestContext ctx) {
  const Executor ex = co_await asio::this_coro::executor;
  // Lives for the whole coroutine frame, so its timer is cancelled on every return path below.
  WholeLimit limit(ex, ctx);
  // The journal is replayed first because ResultBudget::of_image refuses an image whose superblock
  // still needs recovery.
  if (auto replayed = co_await replay_journal(image, copy_owner(fetch_user), ctx); !replayed)
    co_return fail(std::move(replayed).error());
  auto budget = budget_of(image, ctx);
  if (!budget) co_return fail(std::move(budget).error());
  auto fetched = co_await fetch_repository_if_any(image, pool, run_id, output_branch, fetch_user, *budget, ctx);
  if (!fetched) co_return fail(std::move(fetched).error());
  // Unlike harvest_guest_results, a run fetched through this entry point must have left a
  // repository.
  if (!*fetched) co_return fail(debugfs_error(rdump_git_text(image), ".git not found in workspace ext4"));
  co_return Result<void, HarvestError>();
}

awaitable<Result<void>> harvest_guest_results(const fs::path& image, const BranchPool& pool, std::string run_id,
                                              std::string adapter, std::optional<std::string> output_branch,
                                              std::optional<fs::path> agent_history_dir,
                                              std::optional<UserIds> fetch_user,
                                              std::shared_ptr<const Redactor> redactor, HarvestContext ctx) {
  const Executor ex = co_await asio::this_coro::executor;
  WholeLimit limit(ex, ctx);
  // The repository and the history share the one disk's budget: a file linked
  // into both is counted in both.
  if (auto replayed = co_await replay_journal(image, copy_owner(fetch_user), ctx); !replayed)
    co_return fail(fmt::format("sandbox fetch into pool failed: {}", replayed.error()));
  auto budget = budget_of(image, ctx);
  // Every HarvestError is flattened here into text behind one shared prefix, the message the
  // caller shows.
  if (!budget) co_return fail(fmt::format("sandbox fetch into pool failed: {}", budget.error()));
  // A guest that left no repository (it removed it, or had none) simply
  // brings no commits back.
  auto fetched = co_await fetch_repository_if_any(image, pool, run_id, output_branch, fetch_user, *budget, ctx);
  if (!fetched) co_return fail(fmt::format("sandbox fetch into pool failed: {}", fetched.error()));
  // Without a history directory the harvest ends after the fetch, even when that fetch found no
  // repository.
  if (!agent_history_dir) co_return Result<void>();
  // The history is copied even when the fetch brought no commits, under the ResultBudget that was
  // passed by reference to the fetch.
  co_return co_await harvest_history(image, adapter, *agent_history_dir, copy_owner(fetch_user), *budget,
                                     std::move(redactor), ctx);
}

}  // namespace retort
