#include "session/session_lock.hpp"

#include <fcntl.h>

#include <cerrno>

#include "base/text.hpp"
#include "core/run_dir.hpp"
#include "core/target_user.hpp"

namespace retort {

namespace {

constexpr off_t kRunRange = 0;
constexpr off_t kRecordRange = 1;

enum class Wait { Yes, No };

// 0, or the errno of the refusal (EAGAIN when another holds it and `wait` is No).
int lock_range(int fd, off_t start, short type, Wait wait) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait == Wait::Yes ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno == EACCES ? EAGAIN : errno;
  }
}

SessionError lock_error(int err) { return SessionError::Io{os_error_text(err)}; }

}  // namespace

Result<SessionLock, SessionError> lock_session(Session& session, SessionLockKind kind) {
  // The session's tree is its user's: the file is opened (and made) with the
  // user's ids, never through a link.
  const auto path = session.dir / "lock";
  auto opened = as_acting_user([&]() -> Result<UniqueFd> {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kPrivateFileMode));
    if (!fd) return fail(last_os_error());
    return fd;
  });
  if (!opened) return fail(SessionError::Io{opened.error().chain_text()});
  const int fd = opened->get();
  if (kind == SessionLockKind::Run) {
    if (int err = lock_range(fd, kRunRange, F_RDLCK, Wait::Yes)) return fail(lock_error(err));
  } else {
    if (int err = lock_range(fd, kRecordRange, F_WRLCK, Wait::Yes)) return fail(lock_error(err));
    if (kind == SessionLockKind::Ending) {
      if (int err = lock_range(fd, kRunRange, F_WRLCK, Wait::No)) {
        if (err != EAGAIN) return fail(lock_error(err));
        return fail(SessionError::Other{fmt::format("session {} has a run in progress", quote_text(session.meta.id))});
      }
    }
  }
  auto meta = read_session_meta(session.dir, session.meta.id);
  if (!meta) return fail(std::move(meta).error());
  session.meta = std::move(*meta);
  return SessionLock(std::move(*opened));
}

}  // namespace retort
