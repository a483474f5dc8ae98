// The branch pool: a session's bare repository with the namespaces
// `host/<branch>` (mirrors of host branches) and `runs/<run id>` (run results).
#pragma once

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"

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
  using Variant = std::variant<Io, Git, ReservedNamespace, RefExists, NonFastForward>;

  BranchPoolError() = default;
  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  BranchPoolError(V&& v) : value(std::forward<V>(v)) {}

  std::string to_string() const;

  Variant value;
};

}  // namespace retort

template <>
struct fmt::formatter<retort::BranchPoolError> : retort::DisplayFormatter<retort::BranchPoolError> {};
