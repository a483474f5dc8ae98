#include "base/user_ids.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace retort {

int take_user_ids(const UserIds& ids) noexcept {
  // Groups first, while the thread may still change them; user ids last, since
  // they end the right to change anything.
  if (::syscall(SYS_setgroups, ids.groups.size(), ids.groups.data()) != 0) return errno;
  if (::syscall(SYS_setresgid, ids.gid, ids.gid, ids.gid) != 0) return errno;
  if (::syscall(SYS_setresuid, ids.uid, ids.uid, ids.uid) != 0) return errno;
  return 0;
}

}  // namespace retort
