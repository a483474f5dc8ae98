// One lock per session, so that the processes working on a session at once
// (runs, and the verbs that change its record) never lose each other's work.
//
// The lock file `<session dir>/lock` holds two one-byte ranges, locked with
// open-file-description locks (they belong to the descriptor, not to the
// process or thread, so a root process can open the file with its user's ids
// on a thread of its own and keep the lock on the main task):
// - the run range: every run holds it shared for its whole length; close,
//   discard and purge take it exclusively without waiting, and fail clearly
//   while a run goes on;
// - the record range: taken exclusively, waiting, by every writer of
//   `meta.json` for the time of its read-change-write, so that two labels, or a
//   label and a close, both keep their change.
// After taking its lock a caller reads the record again: what it loaded before
// may have changed meanwhile. The locks go with the `SessionLock`.
#pragma once

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "session/session_error.hpp"
#include "session/session_store.hpp"

namespace retort {

enum class SessionLockKind {
  // A run: the run range shared, waiting for a close, discard or purge to end.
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

// Takes the lock of `kind` on `session` and reads its record again into
// `session.meta`. A discarded or vanished session is `SessionError::NotFound`;
// an ending refused by a run is "session <id> has a run in progress".
Result<SessionLock, SessionError> lock_session(Session& session, SessionLockKind kind);

}  // namespace retort
