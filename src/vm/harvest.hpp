// Reading a run's results out of a workspace disk image, which the guest agent
// wrote and nobody vouches for, without mounting it.
//
// The steps, each in a module of its own:
// - harvest_jail: `replay_journal` puts the writes a killed VM left in the
//   disk's journal in place, with e2fsck run in a jail as the user;
//   `debugfs_rdump` copies one tree out of the image into a fresh private
//   directory, with debugfs run in the same jail;
//   `sanitize_extracted_tree` removes links and special files from the copy;
// - harvest_budget: what a copy may cost the host (bytes, names, nesting),
//   checked on a listing before anything is written;
// - harvest_fetch: `hardened_fetch` fetches a copied repository into the
//   session's pool, reading that repository and nothing it names, and running
//   nothing it names;
// - harvest_history: the agent's history files into the run's directory;
// - harvest_child: every debugfs and git in a process tree of its own, under
//   a time limit, ended at once when the harvest is asked to stop.
// `harvest_guest_results` does all of it for a finished sandboxed run, within
// a time limit of its own; as root, every step that touches the copies runs
// with the user's ids.
//
// Threading: the asynchronous operations may be awaited from any task; their
// child processes run one at a time, and the directory work runs on blocking
// threads. The caller must make sure nothing writes the image any more (the
// VM has ended).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "core/branch_pool.hpp"
#include "core/redactor.hpp"
#include "core/target_user.hpp"
#include "vm/harvest_child.hpp"
#include "vm/harvest_error.hpp"
#include "vm/harvest_fetch.hpp"

namespace retort {

// What a sandboxed run brings back out of the workspace disk, and where to.
// `fetch_user` is who git runs as when the program is root; the fetch refuses to
// run as root without one.
struct HarvestTarget {
  BranchPool pool;
  std::optional<std::string> output_branch;
  std::optional<std::filesystem::path> agent_history_dir;
  std::optional<UserIds> fetch_user;
  // Where the run puts the first paths of the files its agent left
  // uncommitted, as the guest listed them: the guest's word, no more.
  std::shared_ptr<std::vector<std::string>> uncommitted_paths;
  // Where the run put the workspace disk it kept because the guest's commits
  // did not reach the pool (see vm/harvest_kept.hpp); empty when it kept none.
  std::shared_ptr<std::optional<std::filesystem::path>> kept_disk;
};

// Copies "/.git" out of the image into a private temporary directory, makes it
// harmless (`prepare_copy`), rewrites its configuration to the repository
// format alone (no remote, partial clone, include or program survives) and
// fetches it into the pool; the temporary directory is always removed. Bounded
// by `ctx`'s limits, the whole one included.
awaitable<Result<void, HarvestError>> fetch_run_result(const std::filesystem::path& image, const BranchPool& pool,
                                                     std::string run_id, std::optional<std::string> output_branch,
                                                     std::optional<UserIds> fetch_user,
                                                     HarvestContext ctx = HarvestContext());

// The run's result fetch into the pool (nothing is fetched when the image holds
// no "/.git": the guest made no repository or removed it), then, with an
// agent-history directory, the adapter's history paths copied out of the image
// into it, through `redactor` (the run's) when given. Ends early, with the
// error of a stopped harvest, at `ctx`'s whole time limit or its stop. The
// error's message is the text to show.
awaitable<Result<void>> harvest_guest_results(const std::filesystem::path& image, const BranchPool& pool,
                                              std::string run_id, std::string adapter,
                                              std::optional<std::string> output_branch,
                                              std::optional<std::filesystem::path> agent_history_dir,
                                              std::optional<UserIds> fetch_user,
                                              std::shared_ptr<const Redactor> redactor = nullptr,
                                              HarvestContext ctx = HarvestContext());

}  // namespace retort
