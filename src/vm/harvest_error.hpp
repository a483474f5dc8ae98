// The error of reading results out of a workspace disk, shared by every step
// of the harvest.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "core/branch_pool.hpp"

namespace retort {

// The error of reading results out of a workspace disk; `to_string()` is the
// user's message.
struct HarvestError {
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
  // The harvest was asked to stop, or ran out of time.
  struct Stopped {
    std::string why;
  };
  using Variant = std::variant<Io, Pool, GitFetch, Debugfs, Stopped>;

  HarvestError() = default;
  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  HarvestError(V&& v) : value(std::forward<V>(v)) {}

  std::string to_string() const;

  Variant value;
};

// The variants built in plain functions, so that coroutines need no braced
// list to make one (docs/STYLE.md, "Coroutines under g++ 12").
inline HarvestError io_error(const Error& e) { return HarvestError::Io{e.chain_text()}; }
inline HarvestError pool_error(BranchPoolError e) { return HarvestError::Pool{std::move(e)}; }
inline HarvestError git_fetch_error(std::string output) { return HarvestError::GitFetch{std::move(output)}; }
inline HarvestError debugfs_error(std::string what, std::string detail) {
  return HarvestError::Debugfs{std::move(what), std::move(detail)};
}

// The error detail when what the guest left would make the host write more
// than its disk held.
inline constexpr std::string_view kResultsTooLarge = "results larger than the workspace disk";
// The same for more names than the disk has inodes.
inline constexpr std::string_view kTooManyNames = "results with more names than the workspace disk has inodes";
// Deepest directory nesting the results may have below the extracted path.
inline constexpr int kMaxResultDepth = 256;

}  // namespace retort

template <>
struct fmt::formatter<retort::HarvestError> : retort::DisplayFormatter<retort::HarvestError> {};
