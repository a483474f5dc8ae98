// The branch pool: a session's bare repository with the namespaces
// `host/<branch>` (mirrors of host branches) and `runs/<run id>` (run results).
//
// `BranchPool` holds the pool's path, its owner and the cut-off of the run that
// uses it; every operation runs a `git` child process against it, found
// through PATH, as a bounded run (base/bounded_run.hpp): a pool that someone
// else could write holds no git up for ever. The asynchronous operations are awaited
// in the calling command's task and each awaits its git child before returning;
// nothing here locks the pool, so two commands working on one pool race.
//
// Names that come from a user or a run (an output branch, a run id) only ever
// reach git behind a "refs/heads/" prefix or inside a refspec, where git cannot
// read them as options.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/bounded_run.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "core/target_user.hpp"

namespace retort {

// The error of every branch-pool operation; `to_string()` is the user's message.
struct BranchPoolError {
  struct Io {
    std::string error;  // the operating-system error's text
  };
  struct Git {
    std::string context;
    std::string message;
  };
  struct ReservedNamespace {
    std::string ns;
    std::string name;
  };
  struct RefExists {
    std::string name;
  };
  struct NonFastForward {
    std::string pool;
    std::string host;
  };
  // A branch name git itself would refuse, caught before it reaches any git command.
  struct InvalidBranchName {
    std::string name;
  };
  // A branch that cannot be made beside another as file and directory ("a"
  // beside "a/b"); both are branch names without "refs/heads/".
  struct RefConflict {
    std::string name;
    std::string existing;
  };
  using Variant = std::variant<Io, Git, ReservedNamespace, RefExists, NonFastForward, InvalidBranchName, RefConflict>;

  BranchPoolError() = default;
  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  BranchPoolError(V&& v) : value(std::forward<V>(v)) {}

  std::string to_string() const;

  Variant value;
};

// One `--pair` value of `session close`: "pool:host[:force]".
struct PairSpec {
  std::string pool;
  std::string host;
  bool force = false;

  bool operator==(const PairSpec&) const = default;
};

// A session's bare repository. A directory counts as a pool when it holds a
// `HEAD` entry.
struct BranchPool {
  std::filesystem::path path;
  // The pool's user, when the program is root: git then runs on the pool with
  // these ids, since root must not run git in a repository that a user controls
  // (and git refuses a repository that another user owns).
  std::optional<UserIds> owner{};
  // Ends the operations of a run whose end was asked for.
  std::shared_ptr<CutOff> cut_off{};

  // The bounds of one git on the pool.
  OutputBounds bounds() const {
    OutputBounds b;
    b.cut_off = cut_off;
    return b;
  }
};

// Bounds for git that moves a repository's history from or to a host
// repository (session open and close): as long as a large one may take.
OutputBounds transfer_bounds();

// Fails with "git error in open: <path> does not look like a bare git repo"
// when `<path>/HEAD` cannot be looked up.
Result<BranchPool, BranchPoolError> open_pool(std::filesystem::path path);

// Refuses names in the reserved namespaces "host/" and "runs/" (a byte
// comparison, case-sensitive).
Result<void, BranchPoolError> check_ref_namespace(std::string_view name);

// Refuses a name that `git check-ref-format --branch` would refuse, and a leading
// "+" (a force mark in a refspec): empty, "@", "HEAD", a leading "-", "..", "@{", "//", a leading or trailing "/", a trailing
// ".", a component beginning with "." or ending in ".lock", control characters,
// blanks and any of ~ ^ : ? * [ \.
Result<void, BranchPoolError> check_branch_name(std::string_view name);

// "refs/heads/runs/<run id>": the pool ref of a run's result branch.
std::string run_ref_name(std::string_view run_id);

// Whether `refs/heads/<name>` exists in the pool; any failing git status means
// no. A git that cannot be started, or that a bound ended, is an error.
awaitable<Result<bool, BranchPoolError>> pool_branch_exists(const BranchPool& pool, std::string name);

// The checks of `ensure_run_refs_free` that need no look at the pool: the
// output branch (when given) is an allowed, well-formed name, not "runs".
Result<void, BranchPoolError> check_output_branch_name(const std::optional<std::string>& output_branch,
                                                       std::string_view run_id);

// Checks, before a run's commits are fetched into the pool, that the output
// branch (when given) is an allowed, well-formed and unused name that collides
// with no pool branch as file and directory (nor with `runs/<run id>`), and
// that `runs/<run id>` is unused. Never writes to the pool.
awaitable<Result<void, BranchPoolError>> ensure_run_refs_free(const BranchPool& pool,
                                                              std::optional<std::string> output_branch,
                                                              std::string run_id);

// Creates `refs/heads/<branch>` at `commit` only if it does not exist, in one
// step that no other writer of the pool can come between; an existing branch
// is `BranchPoolError::RefExists`.
awaitable<Result<void, BranchPoolError>> create_pool_branch(const BranchPool& pool, std::string branch,
                                                            std::string commit);

// Runs git with `args` (in `cwd` when given; as `owner` when the program is
// root and one is given) under `bounds`, its output captured and its standard
// input the null device. A failing status, or a bound that ended it, is
// `BranchPoolError::Git` with "git <args joined by blanks>" as context and
// git's standard error (and the bound) as message.
awaitable<Result<Output, BranchPoolError>> run_pool_git(std::optional<std::filesystem::path> cwd,
                                                       std::vector<std::string> args,
                                                       std::optional<UserIds> owner = std::nullopt,
                                                       OutputBounds bounds = {});

// The pairs session close acts on: those whose pool branch is not a run's
// result branch ("runs/..."), in their given order.
std::vector<const PairSpec*> pushable_pairs(const std::vector<PairSpec>& pairs);

}  // namespace retort

template <>
struct fmt::formatter<retort::BranchPoolError> : retort::DisplayFormatter<retort::BranchPoolError> {};
