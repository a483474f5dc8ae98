#include "core/user_ids.hpp"

#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace retort {

Result<UserIds> user_ids(const TargetUser& user) {
  std::vector<gid_t> groups(32);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      break;
    }
    if (static_cast<size_t>(n) <= groups.size()) return fail(fmt::format("cannot list the groups of {}", user.name));
    groups.resize(static_cast<size_t>(n));
  }
  return UserIds{user.uid, user.gid, std::vector<std::uint32_t>(groups.begin(), groups.end())};
}

bool run_as_user(Command& cmd, const std::optional<UserIds>& ids) {
  if (::geteuid() != 0) return true;
  if (!ids || ids->uid == 0) return false;
  // Raw system calls: the forked child of a many-threaded parent may only make
  // async-signal-safe calls, and the ids must change for this one process only.
  cmd.pre_exec = [groups = std::vector<gid_t>(ids->groups.begin(), ids->groups.end()), uid = ids->uid,
                  gid = ids->gid]() -> int {
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return errno;
    if (::syscall(SYS_setresgid, gid, gid, gid) != 0) return errno;
    if (::syscall(SYS_setresuid, uid, uid, uid) != 0) return errno;
    return 0;
  };
  return true;
}

}  // namespace retort
