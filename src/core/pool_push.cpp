/*
 * Pushes the pool's pushable branch pairs to the host repository in one atomic git push.
 * atomic_push asks plan_push for each pair's pool commit and the host commit that ls-remote
 * reports, fetches each existing host branch into a temporary pool ref so merge-base can check
 * fast-forwards, then deletes those refs before acting on the plan's outcome. The host commits
 * collected become force-with-lease values, so the push fails if any host branch moved after the
 * check. Each git call is awaited in turn, and the first failure ends the sequence with its error.
 */
#include "core/pool_push.hpp"

#include <fmt/format.h>

#include "base/json_out.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

// E.g. "main" gives "refs/heads/main".
std::string heads_ref(const std::string& branch) { return fmt::format("refs/heads/{}", branch); }
// Indexed by the pair's position, so each fetched pair gets its own ref, e.g. 0 gives
// "refs/retort-validate/0".
std::string validation_ref(size_t index) { return fmt::format("refs/retort-validate/{}", index); }

// One pair as checked: host_commit is nullopt when the host branch does not exist yet.
struct PushPlan {
  std::string pool_branch;
  std::string host_branch;
  std::string pool_commit;
  std::optional<std::string> host_commit;
  bool force = false;
};

}  // namespace

awaitable<Result<std::string, BranchPoolError>> resolve_pool_branch(const BranchPool& pool,
                                                                    const std::string& full_ref) {
  // With --verify, git fails unless the ref resolves, so a missing pool branch comes back as an
  // error rather than as empty output.
  std::vector<std::string> args = {"rev-parse", "--verify", full_ref};
  std::optional<fs::path> cwd = pool.path;
  auto out = co_await run_pool_git(std::move(cwd), std::move(args));
  if (!out) co_return fail(std::move(out).error());
  // Trimming drops the newline after the commit id.
  std::string text = utf8_lossy(out->out);
  co_return std::string(trim_ascii_space(text));
}

awaitable<Result<std::optional<std::string>, BranchPoolError>> ls_remote_branch(const std::string& host_repo,
                                                                               const std::string& full_ref) {
  std::vector<std::string> args = {"ls-remote", host_repo, full_ref};
  std::optional<fs::path> cwd;
  auto out = co_await run_pool_git(std::move(cwd), std::move(args), std::nullopt, transfer_bounds());
  if (!out) co_return fail(std::move(out).error());
  // Empty output means the host has no such branch.
  std::string_view text = out->out;
  std::string_view line = text.substr(0, text.find('\n'));
  // The first word of the first line is the commit id.
  line = trim_ascii_space(line);
  if (line.empty()) co_return std::optional<std::string>();
  // Cuts at the first whitespace, e.g. "abc123\trefs/heads/main" gives "abc123".
  co_return std::optional<std::string>(utf8_lossy(line.substr(0, line.find_first_of(" \t\v\f"))));
}

awaitable<Result<bool, BranchPoolError>> is_ancestor(const BranchPool& pool, const std::string& ancestor,
                                                     const std::string& descendant) {
  std::vector<std::string> args = {"merge-base", "--is-ancestor", ancestor, descendant};
  // Here the exit status is the answer: merge-base --is-ancestor exits 0 only when the ancestry
  // holds, so any other status yields false, and only a failure to run git at all becomes an Io
  // error.
  Command git("git", std::move(args));
  git.cwd = pool.path.native();
  auto out = co_await run_output(std::move(git));
  if (!out) co_return fail(BranchPoolError::Io{out.error().message()});
  co_return out->status.success();
}

awaitable<Result<std::vector<std::optional<std::string>>, BranchPoolError>> plan_push(
    const BranchPool& pool, const std::string& host_repo, const std::vector<const PairSpec*>& pairs,
    std::vector<std::string>& validation_refs) {
  std::vector<PushPlan> plans;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const PairSpec& pair = *pairs[i];
    std::string pool_ref = heads_ref(pair.pool);
    auto pool_commit = co_await resolve_pool_branch(pool, pool_ref);
    if (!pool_commit) co_return fail(std::move(pool_commit).error());
    std::string host_ref = heads_ref(pair.host);
    auto host_commit = co_await ls_remote_branch(host_repo, host_ref);
    if (!host_commit) co_return fail(std::move(host_commit).error());
    if (*host_commit) {
      // The check runs in the pool, so the host commit must be there too.
      std::string ref = validation_ref(i);
      // Copies the host commit into the pool under the temporary ref, so the ancestry check can
      // see it.
      std::vector<std::string> args = {"fetch", "--no-tags", host_repo, fmt::format("{}:{}", host_ref, ref)};
      std::optional<fs::path> cwd = pool.path;
      auto fetched = co_await run_pool_git(std::move(cwd), std::move(args), std::nullopt, transfer_bounds());
      if (!fetched) co_return fail(std::move(fetched).error());
      // Recorded as soon as it is fetched, so atomic_push deletes it even when a later pair fails.
      validation_refs.push_back(std::move(ref));
    }
    plans.push_back({pair.pool, pair.host, std::move(*pool_commit), std::move(*host_commit), pair.force});
  }
  // The checks run only after every pair is resolved and fetched; forced pairs and new host
  // branches skip them.
  for (const auto& plan : plans) {
    if (plan.force || !plan.host_commit) continue;
    auto forward = co_await is_ancestor(pool, *plan.host_commit, plan.pool_commit);
    if (!forward) co_return fail(std::move(forward).error());
    // One non-fast-forward pair fails the whole plan.
    if (!*forward) co_return fail(BranchPoolError::NonFastForward{plan.pool_branch, plan.host_branch});
  }
  std::vector<std::optional<std::string>> leases;
  // Leases keep the order of `pairs`, which atomic_push relies on when it indexes them by
  // position.
  for (auto& plan : plans) leases.push_back(std::move(plan.host_commit));
  co_return leases;
}

awaitable<Result<void, BranchPoolError>> atomic_push(const BranchPool& pool, const fs::path& host_repo,
                                                     const std::vector<PairSpec>& pairs) {
  std::vector<const PairSpec*> pushable = pushable_pairs(pairs);
  std::string host = utf8_lossy(host_repo.native());
  std::vector<std::string> validation_refs;
  // The plan's result is checked only after the cleanup below, so the fetched refs are deleted on
  // success and on failure alike.
  auto planned = co_await plan_push(pool, host, pushable, validation_refs);
  for (const auto& ref : validation_refs) {
    // A drop that fails leaves its ref behind; the outcome of the close does not depend on it.
    std::vector<std::string> args = {"update-ref", "-d", ref};
    std::optional<fs::path> cwd = pool.path;
    auto dropped = co_await run_pool_git(std::move(cwd), std::move(args));
    (void)dropped;
  }
  if (!planned) co_return fail(std::move(planned).error());
  // With nothing to push, it succeeds without running git push.
  if (pushable.empty()) co_return Result<void, BranchPoolError>{};
  // Every host branch is leased at the commit the checks saw (an empty lease:
  // it must still not exist). The lease is what lets a forced pair replace
  // its host branch; a "+" would override the lease, so no refspec has one.
  std::vector<std::string> args = {"push", "--atomic"};
  for (size_t i = 0; i < pushable.size(); ++i) {
    // E.g. host main last seen at abc123 gives "--force-with-lease=refs/heads/main:abc123"; a
    // branch absent from the host gets an empty value after the colon.
    args.push_back(fmt::format("--force-with-lease={}:{}", heads_ref(pushable[i]->host), (*planned)[i].value_or("")));
  }
  // The host repository comes after every option and before the refspecs.
  args.push_back(host);
  // Refspecs follow the pushable order, each "refs/heads/<pool>:refs/heads/<host>", none with "+".
  for (const PairSpec* pair : pushable) args.push_back(fmt::format("{}:{}", heads_ref(pair->pool), heads_ref(pair->host)));
  std::optional<fs::path> cwd = pool.path;
  auto pushed = co_await run_pool_git(std::move(cwd), std::move(args), std::nullopt, transfer_bounds());
  // With --atomic, one rejected ref rejects every pair.
  if (!pushed) co_return fail(std::move(pushed).error());
  co_return Result<void, BranchPoolError>{};
}

}  // namespace retort
