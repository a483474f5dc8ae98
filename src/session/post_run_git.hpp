// git in a workspace after its agent has ended: the workspace, its `.git`
// included, is the agent's, so nothing it wrote there may make git run a
// program, walk outside the workspace, or go on without bound.
//
// - git is told where the repository and its work tree are (GIT_DIR and
//   GIT_WORK_TREE), so a `core.worktree` the agent set cannot send it over the
//   whole file system;
// - the repository's own configuration keys are listed first (listing runs
//   nothing; the listing is bounded, see `kMaxConfigEntries`), and every key that names a program (filters, diff and merge
//   drivers, text conversions, the file-system monitor, hooks, credential
//   helpers, ssh commands, pagers, editors, remote helpers) is overridden with
//   a value that runs none, through GIT_CONFIG_COUNT, where no key can be
//   misread;
// - each git is a bounded run (base/bounded_run.hpp): in a process tree of its
//   own, ended by its time and output bounds and by the run's cut-off.
//
// Runs in the calling task; each git is awaited before the next starts.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bounded_run.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"

namespace retort {

// The paths of a workspace's status that a run reports; the rest are counted.
inline constexpr size_t kMaxReportedPaths = 1000;

// The most configuration a workspace may list, in entries and in bytes: far
// beyond what a repository needs, and well within what the overrides' variables
// may take. A listing past either fails with an error naming the key there.
inline constexpr size_t kMaxConfigEntries = 4096;
inline constexpr size_t kMaxConfigBytes = size_t{256} << 10;

// The overrides, key and value, that make each of `keys` (as `git config
// --list --name-only` names them) run no program; keys that run nothing get
// none.
std::vector<std::pair<std::string, std::string>> neutral_config(const std::vector<std::string>& keys);

// The paths of `git status --porcelain -z` output fed in pieces: git quotes
// nothing there, so each path is its own bytes (made UTF-8), where a secret in
// it is found. Every entry longer than three bytes counts, and the first `keep`
// paths are kept (a rename as "old -> new").
class PorcelainPaths {
 public:
  explicit PorcelainPaths(size_t keep) : keep_(keep) {}
  void feed(std::string_view chunk);
  // Takes a last field without its NUL.
  void finish();
  size_t count() const { return count_; }
  std::vector<std::string>& kept() { return kept_; }

 private:
  void field(std::string_view text);

  size_t keep_;
  size_t count_ = 0;
  std::vector<std::string> kept_;
  std::string partial_;
  bool partial_cut_ = false;
  bool source_next_ = false;  // the next field is where a rename came from
  bool source_kept_ = false;  // and its entry was kept
};

// Post-run git in one workspace.
class PostRunGit {
 public:
  // Lists the repository's configuration keys and makes their overrides.
  static awaitable<Result<PostRunGit>> open(std::filesystem::path workspace, std::string tree_name,
                                            OutputBounds bounds = {});

  // `git <args>` in the workspace, hardened as described above.
  Command command(std::vector<std::string> args) const;
  awaitable<Result<BoundedOutput>> run(std::vector<std::string> args, OutputSink sink = {}) const;
  // The same, ended by `cut_off` in place of the one it was opened with (one
  // that is cut sooner: work the run can do without).
  awaitable<Result<BoundedOutput>> run(std::vector<std::string> args, OutputSink sink,
                                       std::shared_ptr<CutOff> cut_off) const;

 private:
  PostRunGit(std::filesystem::path workspace, std::string tree_name, OutputBounds bounds)
      : workspace_(std::move(workspace)), tree_name_(std::move(tree_name)), bounds_(bounds) {}

  std::filesystem::path workspace_;
  std::string tree_name_;
  OutputBounds bounds_;
  std::vector<std::pair<std::string, std::string>> overrides_;
};

}  // namespace retort
