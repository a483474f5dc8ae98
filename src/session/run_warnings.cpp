/*
 * Emits each "run_warning" event through `emit_event` on the caller's encoder, as a JSON object
 * with a "reason" and a fixed or built "detail"; the uncommitted-changes warning also carries the
 * count and the paths. Each function returns the emit's result, so a failed write reaches the
 * caller.
 */
#include "session/run_warnings.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/json_out.hpp"

namespace retort {
namespace {

constexpr std::string_view kNoGitDetail = "BranchingStrategy::None \u2014 no commits possible";
constexpr std::string_view kUncommittedDetail = "uncommitted files are dropped \u2014 Pool ref reflects commits only";
constexpr std::string_view kNoCommitsDetail = "agent produced no commits; no Pool ref written";

}  // namespace

Result<void> warn_no_git_in_workspace(Encoder& encoder) {
  return emit_event(encoder, "run_warning", Json{{"reason", "no_git_in_workspace"}, {"detail", kNoGitDetail}});
}

// `count` is sent apart from `paths`, so the event still gives the full number when `paths` holds
// only the first of them.
Result<void> warn_uncommitted_changes(Encoder& encoder, std::uint64_t count, const std::vector<std::string>& paths) {
  Json payload = {{"reason", "uncommitted_changes"}, {"count", count}, {"paths", paths}, {"detail", kUncommittedDetail}};
  return emit_event(encoder, "run_warning", payload);
}

Result<void> warn_no_commits(Encoder& encoder) {
  return emit_event(encoder, "run_warning", Json{{"reason", "no_commits"}, {"detail", kNoCommitsDetail}});
}

// With `run_branch` set to "runs/abc", the detail reads "stopped after the agent ended: the
// agent's commits are kept in the pool as runs/abc; the agent-history copy…".
Result<void> warn_stopped_after_agent(Encoder& encoder, const std::optional<std::string>& run_branch) {
  std::string detail = "stopped after the agent ended: ";
  if (run_branch) detail += fmt::format("the agent's commits are kept in the pool as {}; ", *run_branch);
  detail += "the agent-history copy and the list of uncommitted paths may be incomplete";
  return emit_event(encoder, "run_warning", Json{{"reason", "stopped_after_agent"}, {"detail", std::move(detail)}});
}

}  // namespace retort
