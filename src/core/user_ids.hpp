// The ids a child process takes when this program, as root, lets it work on
// files that someone else controls (a guest's repository, a user's pool): all of
// the target user's ids, its groups included, so the child holds nothing of root.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "core/target_user.hpp"

namespace retort {

struct UserIds {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;  // supplementary groups

  bool operator==(const UserIds&) const = default;
};

// The user's ids with its supplementary groups from the group database.
Result<UserIds> user_ids(const TargetUser& user);

// When the process is root, makes `cmd`'s child switch to `ids` (groups, then
// group ids, then user ids) before it execs. Does nothing for a process that is
// not root. False when the process is root and `ids` is absent or names root:
// the caller must not run the command then.
bool run_as_user(Command& cmd, const std::optional<UserIds>& ids);

}  // namespace retort
