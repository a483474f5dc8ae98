#include "session/session_lock.hpp"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/std_streams.hpp"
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

// How long an ending (close, discard, purge) waits for a record change of
// another process (a label, another ending) before it says what holds it.
constexpr auto kEndingWait = std::chrono::seconds(5);

// Takes `range` exclusively, trying again until `bound` has passed; EAGAIN then.
int lock_range_within(int fd, off_t range, std::chrono::steady_clock::duration bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int err = lock_range(fd, range, F_WRLCK, Wait::No);
    if (err != EAGAIN || std::chrono::steady_clock::now() >= give_up) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// What holds a session whose lock could not be had, in the user's words. A
// close holds both ranges for its whole length, so a record that says
// "closing" names it.
SessionError held_error(const Session& session, std::string_view holder_guess) {
  auto meta = read_session_meta(session.dir, session.meta.id);
  const bool closing = meta && meta->state == SessionState::Closing;
  return SessionError::Other{fmt::format(
      "session {} is held by another process: {}; try again once it has ended (a process stopped with SIGSTOP "
      "holds it until it is continued or killed)",
      quote_text(session.meta.id), closing ? "a session close is in progress" : holder_guess)};
}

void unlock_range(int fd, off_t start) {
  struct flock fl = {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  (void)::fcntl(fd, F_OFD_SETLK, &fl);
}

}  // namespace

const std::string_view kDeadCloseText =
    "an earlier close ended before it finished (its process was killed or the machine stopped); close again to "
    "finish it, or discard the session";

namespace {

Result<UniqueFd, SessionError> take_lock(const Session& session, SessionLockKind kind) {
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
    // Only an ending holds the run range exclusively: a run never waits behind one.
    if (int err = lock_range(fd, kRunRange, F_RDLCK, Wait::No)) {
      if (err != EAGAIN) return fail(lock_error(err));
      return fail(held_error(session, "a session close, discard or purge is in progress"));
    }
  } else if (kind == SessionLockKind::Record) {
    // A label waits for whoever changes the record, and says so.
    if (int err = lock_range(fd, kRecordRange, F_WRLCK, Wait::No)) {
      if (err != EAGAIN) return fail(lock_error(err));
      print_stderr_line(fmt::format(
          "[session] waiting for another process that is changing session {} (a close, discard, purge or label)",
          quote_text(session.meta.id)));
      if (int again = lock_range(fd, kRecordRange, F_WRLCK, Wait::Yes)) return fail(lock_error(again));
    }
  } else {
    if (int err = lock_range_within(fd, kRecordRange, kEndingWait)) {
      if (err != EAGAIN) return fail(lock_error(err));
      return fail(held_error(session, "a session close, discard, purge or label is in progress"));
    }
    if (int err = lock_range(fd, kRunRange, F_WRLCK, Wait::No)) {
      if (err != EAGAIN) return fail(lock_error(err));
      return fail(SessionError::Other{fmt::format("session {} has a run in progress", quote_text(session.meta.id))});
    }
  }
  return std::move(*opened);
}

}  // namespace

Result<SessionLock, SessionError> lock_session_dir(const std::filesystem::path& dir, const std::string& id,
                                                   SessionLockKind kind) {
  Session session;
  session.dir = dir;
  session.meta.id = id;
  auto fd = take_lock(session, kind);
  if (!fd) return fail(std::move(fd).error());
  return SessionLock(std::move(*fd));
}

Result<SessionLock, SessionError> lock_session(Session& session, SessionLockKind kind) {
  auto opened = take_lock(session, kind);
  if (!opened) return fail(std::move(opened).error());
  const int fd = opened->get();
  auto meta = read_session_meta(session.dir, session.meta.id);
  if (!meta) return fail(std::move(meta).error());
  session.meta = std::move(*meta);
  if (session.meta.state == SessionState::Closing) {
    // Every close holds the lock for its whole length: a record that still
    // says "closing" once the lock is had was left by a close that died. It
    // becomes "failed_to_close", from which a close finishes what the dead one
    // began (the push is checked against where the host's branches are now)
    // and discard works.
    const bool holds_record = kind != SessionLockKind::Run;
    if (!holds_record) {
      if (int err = lock_range(fd, kRecordRange, F_WRLCK, Wait::Yes)) return fail(lock_error(err));
      auto again = read_session_meta(session.dir, session.meta.id);
      if (!again) return fail(std::move(again).error());
      session.meta = std::move(*again);
    }
    if (session.meta.state == SessionState::Closing) {
      session.meta.state = SessionState::FailedToClose;
      session.meta.last_close_failure = std::string(kDeadCloseText);
      if (auto written = write_session_meta(session.dir, session.meta); !written) {
        return fail(std::move(written).error());
      }
    }
    if (!holds_record) unlock_range(fd, kRecordRange);
  }
  return SessionLock(std::move(*opened));
}

}  // namespace retort
