// The workspace of a run in a session: a clone of a pool branch, with further
// pool branches fetched into it and a fresh branch checked out for the run.
//
// Every git command here, and every one the session run sends into a
// workspace (`workspace_git_command`), runs with the acting user's ids when the
// program acts for one, with hooks, the file-system monitor, credential helpers
// and every transport but local files switched off, and without system or
// global configuration: after a run the workspace, its `.git` included, is the
// agent's, and nothing it planted there may run, let alone as root.
//
// The asynchronous operations run in the calling task and await each git child
// before the next starts; the file-system work is blocking.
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

#include "base/cut_off.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "core/run_spec.hpp"

namespace retort {

// The error of workspace materialisation; `to_string()` is the user's message.
struct MaterializeError {
  struct Io {
    std::string error;  // the operating-system error's text
  };
  struct Git {
    std::string context;
    std::string message;
  };
  struct PoolRefNotFound {
    std::string name;
  };
  using Variant = std::variant<Io, Git, PoolRefNotFound>;

  MaterializeError() = default;
  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  MaterializeError(V&& v) : value(std::forward<V>(v)) {}

  std::string to_string() const;

  Variant value;
};

// `<parent of dir>/.workspace/<last component of dir>-<suffix>`; a directory
// without a parent uses the temporary directory in its place.
std::filesystem::path workspace_path_for(const std::filesystem::path& dir, std::string_view suffix);

// `git <args>` hardened for a repository the agent may have written (see the
// header comment); standard input is the null device.
Command workspace_git_command(std::vector<std::string> args);

// Whether the pool has `refs/heads/<name>`. `cut_off` ends the git.
awaitable<Result<void, MaterializeError>> ensure_pool_ref(std::filesystem::path pool, std::string name,
                                                          std::shared_ptr<CutOff> cut_off = {});

// Runs the hardened git with `args` and no working directory of its own;
// `cut_off` ends it.
awaitable<Result<void, MaterializeError>> run_workspace_git(std::vector<std::string> args,
                                                            std::shared_ptr<CutOff> cut_off = {});

// Strategy "none": an empty workspace directory. "pool-clone": checks every
// named branch in the pool, replaces whatever is at `workspace` by a clone of
// the base, fetches the imports under their own names and checks out the run
// branch (`output_branch`, else "runs/<run id>"). A cut of `cut_off` ends
// every git and the removal. Nothing is undone on failure.
awaitable<Result<void, MaterializeError>> materialize_workspace(std::filesystem::path pool,
                                                                BranchingStrategy strategy,
                                                                std::filesystem::path workspace, std::string run_id,
                                                                std::optional<std::string> output_branch,
                                                                std::shared_ptr<CutOff> cut_off = {});

}  // namespace retort

template <>
struct fmt::formatter<retort::MaterializeError> : retort::DisplayFormatter<retort::MaterializeError> {};
