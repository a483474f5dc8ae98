// Reading a run's results out of a workspace disk image.
#pragma once

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "core/branch_pool.hpp"

namespace retort {

// The error of reading results out of a workspace disk; `to_string()` is the
// user's message.
struct FetchError {
  struct Io {
    std::string error;  // the operating-system error's text
  };
  struct Pool {
    BranchPoolError error;
  };
  struct GitFetch {
    std::string output;  // the fetch's error output
  };
  struct Debugfs {
    std::string what;  // what was being extracted
    std::string detail;
  };
  using Variant = std::variant<Io, Pool, GitFetch, Debugfs>;

  FetchError() = default;
  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  FetchError(V&& v) : value(std::forward<V>(v)) {}

  std::string to_string() const;

  Variant value;
};

}  // namespace retort

template <>
struct fmt::formatter<retort::FetchError> : retort::DisplayFormatter<retort::FetchError> {};
