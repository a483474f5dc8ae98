// The session store: one directory per session under the sessions directory,
// holding the session's record in `meta.json`, its branch pool in `pool/` and
// the directories of its runs in `runs/`.
//
// All operations are blocking and keep no state between calls; they run on the
// main task. Each record is replaced whole through a file of its own name and a
// rename; writers that change a record coordinate through the session's lock
// (session_lock.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/branch_pool.hpp"
#include "session/session_error.hpp"
#include "session/session_state.hpp"

namespace retort {

// A session's record, in the order of the keys of `meta.json`.
struct SessionMeta {
  std::string id;
  SessionState state = SessionState::Open;
  std::filesystem::path host_repo;
  std::vector<std::string> mirror_refs;
  std::vector<std::string> labels;
  std::string created_at;
  std::optional<std::string> discarded_at;
  std::optional<std::string> last_close_failure;

  bool operator==(const SessionMeta&) const = default;
};

// A loaded session; owned by the caller.
struct Session {
  std::filesystem::path dir;
  SessionMeta meta;
  BranchPool pool;
};

// One entry of a listing.
struct SessionSummary {
  std::string id;
  std::filesystem::path host_repo;
  std::vector<std::string> labels;
  std::string created_at;
  SessionState state = SessionState::Open;
  // Why the directory holds no readable record; the other fields are then empty.
  std::optional<std::string> damage;
};

// The refusal of a change of `session`'s state, naming the session.
SessionError named_transition(const Session& session, InvalidTransition refused);

// True for a ULID: 26 characters of the Crockford base-32 alphabet, upper case.
// Only such an id is ever joined to the sessions directory.
bool is_session_id(std::string_view id);

// The text of `meta.json` for `meta`; fails before anything is written when
// `host_repo` is not UTF-8.
Result<std::string, SessionError> serialize_session_meta(const SessionMeta& meta);
// The record in the text of a `meta.json`; the error is the JSON reader's
// message with its position.
Result<SessionMeta> deserialize_session_meta(std::string_view text);

// Replaces `<dir>/meta.json` with `meta`, through a synced file of a unique
// name and a rename.
Result<void, SessionError> write_session_meta(const std::filesystem::path& dir, const SessionMeta& meta);

// The record in `<dir>/meta.json` of the session `id`, read with the acting
// user's ids: a regular file of at most `kMaxRecordSize` bytes. A missing
// record and a discarded session are `SessionError::NotFound`.
Result<SessionMeta, SessionError> read_session_meta(const std::filesystem::path& dir, const std::string& id);

// The session `id`; an id that is not a session id, a missing record and a
// discarded session are all `SessionError::NotFound`.
Result<Session, SessionError> load_session(const std::string& id);

// The sessions in id order: open, closing and failed ones, closed ones with
// `all`, discarded ones with `with_tombstones`, and every directory named by a
// session id whose record cannot be read, with why (`damage`).
Result<std::vector<SessionSummary>, SessionError> list_sessions(bool all, bool with_tombstones);

// Why the directory of the session `id` holds no usable session (no record, a
// record that cannot be read, a pool that cannot be opened); nullopt when it
// holds one, holds a tombstone, or does not exist.
std::optional<std::string> session_damage(const std::string& id);

// Removes the directory of a damaged session (`session_damage`) with whatever
// it holds, under the session's ending lock.
Result<void, SessionError> remove_damaged_session(const std::string& id);

// Removes the pool and the runs of an open or failed session and keeps its
// record as a tombstone.
Result<void, SessionError> discard_session(Session session);

// Removes a closed session's directory with everything in it.
Result<void, SessionError> purge_session(Session session);

}  // namespace retort
