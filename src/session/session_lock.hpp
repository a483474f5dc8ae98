// One lock per session, so that the processes working on a session at once
// (runs, and the verbs that change its record) never lose each other's work.
//
// The lock file `<session dir>/lock` holds two one-byte ranges, locked with
// open-file-description locks (they belong to the descriptor, not to the
// process or thread, so a root process can open the file with its user's ids
// on a thread of its own and keep the lock on the main task):
// - the run range: every run holds it shared for its whole length; close,
//   discard and purge take it exclusively without waiting, and fail clearly
//   while a run goes on; a run that finds it held by one of them fails at once,
//   naming what holds it;
// - the record range: taken exclusively by every writer of `meta.json` for the
//   time of its read-change-write, so that two labels, or a label and a close,
//   both keep their change. A close holds it for its whole length. A label
//   waits for it, saying so on standard error when it must; an ending waits
//   at most a few seconds, then fails naming what holds it.
// After taking its lock a caller reads the record again: what it loaded before
// may have changed meanwhile. A record found in "closing" once the lock is had
// was left by a close that died (a kill, a crash, a power cut): it is moved to
// "failed_to_close" with `kDeadCloseText` as its failure, so a close can take
// the work up again and a discard can end the session. The locks go with the
// `SessionLock`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "session/session_error.hpp"
#include "session/session_store.hpp"

namespace retort {

enum class SessionLockKind {
  // A run: the run range shared, refused while a close, discard or purge goes on.
  Run,
  // A record change that may go on beside runs (label).
  Record,
  // The end of a session (close, discard, purge): the record range, then the
  // run range exclusively, refused while a run holds it.
  Ending,
};

class SessionLock {
 public:
  SessionLock() = default;
  explicit SessionLock(UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

// The `last_close_failure` of a session whose close died part-way.
extern const std::string_view kDeadCloseText;

// Takes the lock of `kind` on `session` and reads its record again into
// `session.meta`. A discarded or vanished session is `SessionError::NotFound`;
// an ending refused by a run is "session <id> has a run in progress"; a lock
// held by another verb is "session <id> is held by another process: ...".
Result<SessionLock, SessionError> lock_session(Session& session, SessionLockKind kind);

// The lock of `kind` on the session directory `dir` of the session `id`,
// without reading its record: for a directory whose record is missing or
// damaged, and for an open that is still making it.
Result<SessionLock, SessionError> lock_session_dir(const std::filesystem::path& dir, const std::string& id,
                                                   SessionLockKind kind);

}  // namespace retort
