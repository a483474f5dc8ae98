// The error of the session layer: the session store, the session verbs and the
// run in a session return it; the run and session commands print its text.
// It wraps the errors of the branch pool, the workspace materialiser and the
// result fetch, whose texts stand inside its own.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "base/text.hpp"
#include "core/branch_pool.hpp"
#include "session/session_state.hpp"
#include "session/workspace_materializer.hpp"
#include "vm/harvest.hpp"

namespace retort {

struct SessionError {
  struct Io {
    std::string error;  // the operating-system error's text
  };
  struct Pool {
    BranchPoolError error;
  };
  struct Git {
    std::string context;
    std::string message;
  };
  struct Transition {
    InvalidTransition transition;
  };
  struct NotFound {
    std::string id;
  };
  struct PurgeNotPermitted {
    SessionState state;
    std::string id;
  };
  struct MetadataParse {
    std::string error;  // the JSON reader's message with its position
  };
  struct WorkspaceMaterialize {
    MaterializeError error;
  };
  struct SandboxFetch {
    HarvestError error;
  };
  struct Supervisor {
    Error error;
  };
  // A kernel or root filesystem for the sandbox could not be had.
  struct SandboxInput {
    std::string what;  // which input, in the user's words
    Error error;
  };
  struct RedactorBuild {
    std::string text;
  };
  struct SandboxUnsupported {};
  struct Other {
    std::string text;
  };
  using Variant = std::variant<Io, Pool, Git, Transition, NotFound, PurgeNotPermitted, MetadataParse,
                               WorkspaceMaterialize, SandboxFetch, Supervisor, SandboxInput, RedactorBuild,
                               SandboxUnsupported, Other>;

  SessionError() = default;
  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  SessionError(V&& v) : value(std::forward<V>(v)) {}

  // The message: no prefix, no trailing newline, no cause chain.
  std::string to_string() const;

  Variant value;
};

}  // namespace retort

template <>
struct fmt::formatter<retort::SessionError> : retort::DisplayFormatter<retort::SessionError> {};
