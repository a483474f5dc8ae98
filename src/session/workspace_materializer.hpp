// The workspace of a run in a session: a clone of a pool branch.
#pragma once

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"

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

}  // namespace retort

template <>
struct fmt::formatter<retort::MaterializeError> : retort::DisplayFormatter<retort::MaterializeError> {};
