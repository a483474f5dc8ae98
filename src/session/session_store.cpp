/*
 * Reads, writes, lists and removes the per-session directories under the sessions directory.
 * serialize_session_meta turns a record into the JSON text of meta.json. deserialize_session_meta
 * reads it back through the field table kFields and checks the required keys, and
 * write_session_meta replaces the file whole. Loading reads the record and the branch pool with
 * the acting user's ids, then parses the record, so a missing or discarded record reports NotFound
 * before any pool error. Listing, damage checks and removals reuse these reading steps;
 * load_session and session_damage accept only ids passing is_session_id.
 */
#include "session/session_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/file_tree.hpp"
#include "base/json_out.hpp"
#include "base/json_reader.hpp"
#include "base/time_text.hpp"
#include "core/paths.hpp"
#include "core/run_dir.hpp"
#include "core/target_user.hpp"
#include "session/session_lock.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr size_t kUlidSize = 26;

// A name's position is the index read_field switches on and the index into kRequired and the seen
// flags, so the three must change together.
constexpr std::array<std::string_view, 8> kFields = {"id",         "state",        "host_repo",
                                                     "mirror_refs", "labels",       "created_at",
                                                     "discarded_at", "last_close_failure"};
// Fields that a record must hold; the others default to empty or absent.
constexpr std::array<bool, kFields.size()> kRequired = {true, true, true, true, false, true, false, false};

SessionError io_error(int err) { return SessionError::Io{os_error_text(err)}; }

template <typename T, typename Field>
Result<void> store(Result<T> value, Field& field) {
  if (!value) return fail(std::move(value).error());
  // The cast turns a read string into a path for host_repo; other fields take the value as read.
  field = static_cast<Field>(std::move(*value));
  return {};
}

Result<void> read_state(JsonReader& r, SessionState& state) {
  auto kind = r.peek_value();
  if (!kind) return fail(std::move(kind).error());
  // An enum of unit variants is read from a string only.
  if (*kind != JsonReader::Kind::String) return fail(r.error_at("expected value", r.offset() + 1));
  auto name = r.read_string();
  if (!name) return fail(std::move(name).error());
  auto known = session_state_from_name(*name);
  // Any string that is not one of the five stored names, a display name such as "Open" included,
  // is refused.
  if (!known) {
    return fail(r.error(fmt::format(
        "unknown variant `{}`, expected one of `open`, `closing`, `closed`, `failed_to_close`, `discarded`",
        *name)));
  }
  state = *known;
  return {};
}

Result<void> read_field(JsonReader& r, SessionMeta& meta, size_t index) {
  switch (index) {
    case 0: return store(r.read_string(), meta.id);
    case 1: return read_state(r, meta.state);
    case 2: return store(r.read_string(), meta.host_repo);
    case 3: return store(r.read_string_list(), meta.mirror_refs);
    case 4: return store(r.read_string_list(), meta.labels);
    case 5: return store(r.read_string(), meta.created_at);
    case 6: return store(r.read_optional_string(), meta.discarded_at);
    // The default serves index 7, last_close_failure.
    default: return store(r.read_optional_string(), meta.last_close_failure);
  }
}

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// True when the entry is a directory, following a symbolic link; the type the
// directory listing gives spares a look-up for all other entries.
bool is_directory_entry(int dir_fd, const dirent& entry) {
  // When fstatat fails, as for a dangling link, the entry counts as not a directory.
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::fstatat(dir_fd, entry.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

SessionError named_transition(const Session& session, InvalidTransition refused) {
  // Filling the id is what makes InvalidTransition::to_string add its purge or reopen hint.
  refused.session_id = session.meta.id;
  return SessionError::Transition{std::move(refused)};
}

bool is_session_id(std::string_view id) {
  // E.g. "../x" fails on length, and a 26-character id holding a lower-case letter or an 'I' fails
  // because kCrockford holds neither.
  return id.size() == kUlidSize &&
         std::all_of(id.begin(), id.end(), [](char c) { return kCrockford.find(c) != std::string_view::npos; });
}

Result<std::string, SessionError> serialize_session_meta(const SessionMeta& meta) {
  // Checked strictly because the dump below would replace bad bytes and so store a path other than
  // the real one.
  if (!is_valid_utf8(meta.host_repo.native())) {
    return fail(SessionError::MetadataParse{"path contains invalid UTF-8 characters"});
  }
  OrderedJson j;
  j["id"] = meta.id;
  j["state"] = std::string(session_state_name(meta.state));
  j["host_repo"] = meta.host_repo.native();
  j["mirror_refs"] = meta.mirror_refs;
  j["labels"] = meta.labels;
  j["created_at"] = meta.created_at;
  if (meta.discarded_at) j["discarded_at"] = *meta.discarded_at;
  // Absent optionals are left out, which matches kRequired marking them optional, so they read
  // back as absent.
  if (meta.last_close_failure) j["last_close_failure"] = *meta.last_close_failure;
  // Labels and failure texts come from users and from git: never let a stray
  // byte make the record unwritable.
  return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<SessionMeta> deserialize_session_meta(std::string_view text) {
  JsonReader r(text);
  SessionMeta meta;
  auto kind = r.peek_value();
  if (!kind) return fail(std::move(kind).error());
  if (*kind != JsonReader::Kind::Object) return fail(r.invalid_type("struct SessionMeta"));
  // One flag per kFields entry, set when its key is met, to find missing required fields once the
  // object is read.
  std::array<bool, kFields.size()> seen{};
  auto read = r.read_record(kFields, [&](size_t index) {
    seen[index] = true;
    return read_field(r, meta, index);
  });
  if (!read) return fail(std::move(read).error());
  for (size_t i = 0; i < kFields.size(); ++i) {
    // E.g. a record without created_at fails with "missing field `created_at`", while one without
    // labels keeps an empty list.
    if (kRequired[i] && !seen[i]) return fail(r.error(fmt::format("missing field `{}`", kFields[i])));
  }
  if (auto end = r.expect_end(); !end) return fail(std::move(end).error());
  return meta;
}

Result<void, SessionError> write_session_meta(const fs::path& dir, const SessionMeta& meta) {
  auto text = serialize_session_meta(meta);
  if (!text) return fail(std::move(text).error());
  // A failure here keeps only the error's message text, not its OS code.
  auto written = replace_file(dir / "meta.json", *text, kPrivateFileMode);
  if (!written) return fail(SessionError::Io{written.error().message()});
  return {};
}

namespace {

// What `load_session` reads of the user's tree.
struct StoredSession {
  Result<std::string, int> record = std::string();
  // The pool stays this empty default when it is not asked for or when the record could not be
  // read.
  Result<BranchPool, BranchPoolError> pool = BranchPool{};
};

// The error of a record that could not be read; never its content.
SessionError record_read_error(const std::string& id, int err) {
  switch (err) {
    // A missing meta.json is NotFound, the same as a discarded session; EINVAL and EFBIG report
    // the record's kind and its size limit.
    case ENOENT: return SessionError::NotFound{id};
    case EINVAL: return SessionError::Io{"meta.json is not a regular file"};
    case EFBIG: return SessionError::Io{fmt::format("meta.json is larger than {} bytes", kMaxRecordSize)};
    default: return io_error(err);
  }
}

// The session's tree is its user's: a root process reads it with the user's
// ids, so a record that is a link to a file of root's reads nothing.
Result<StoredSession, SessionError> read_stored(const fs::path& dir, bool with_pool) {
  auto stored = as_acting_user([&]() -> Result<StoredSession> {
    StoredSession found;
    found.record = read_file(dir / "meta.json");
    // The pool is opened only after the record was read, under the same switch to the user's ids.
    if (found.record && with_pool) found.pool = open_pool(dir / "pool");
    return found;
  });
  // Fails only when the switch to the user's ids does: the lambda always succeeds, and the reads'
  // own failures stay inside StoredSession.
  if (!stored) return fail(SessionError::Io{stored.error().chain_text()});
  return std::move(*stored);
}

// Why a session directory whose record could not be read (`err`) is damaged.
std::string damage_of_record(int err) {
  switch (err) {
    case ENOENT: return "it has no meta.json (an open that was cut short, or a record removed)";
    case EINVAL: return "its meta.json is not a regular file";
    case EFBIG: return fmt::format("its meta.json is larger than {} bytes", kMaxRecordSize);
    default: return fmt::format("its meta.json cannot be read: {}", os_error_text(err));
  }
}

Result<SessionMeta, SessionError> parse_stored(const std::string& id, const Result<std::string, int>& text) {
  if (!text) return fail(record_read_error(id, text.error()));
  auto meta = deserialize_session_meta(*text);
  if (!meta) return fail(SessionError::MetadataParse{meta.error().message()});
  // A tombstone reads as not found, so loading or reading a discarded session behaves as if its
  // directory were gone.
  if (meta->state == SessionState::Discarded) return fail(SessionError::NotFound{id});
  return std::move(*meta);
}

}  // namespace

Result<SessionMeta, SessionError> read_session_meta(const fs::path& dir, const std::string& id) {
  auto stored = read_stored(dir, false);
  if (!stored) return fail(std::move(stored).error());
  return parse_stored(id, stored->record);
}

Result<Session, SessionError> load_session(const std::string& id) {
  // Anything but a ULID could name a path outside the sessions directory.
  if (!is_session_id(id)) return fail(SessionError::NotFound{id});
  fs::path dir = sessions_dir() / id;
  auto stored = read_stored(dir, true);
  if (!stored) return fail(std::move(stored).error());
  auto meta = parse_stored(id, stored->record);
  if (!meta) return fail(std::move(meta).error());
  auto& pool = stored->pool;
  // The pool is checked after the record, so a discarded session, whose pool discard_session
  // removed, reports NotFound rather than a pool error.
  if (!pool) return fail(SessionError::Pool{std::move(pool).error()});
  return Session{std::move(dir), std::move(*meta), std::move(*pool)};
}

Result<std::vector<SessionSummary>, SessionError> list_sessions(bool all, bool with_tombstones) {
  fs::path root = sessions_dir();
  struct stat st;
  // Any stat failure, a missing sessions directory included, gives an empty list rather than an
  // error.
  if (::stat(root.c_str(), &st) != 0) return std::vector<SessionSummary>{};
  std::unique_ptr<DIR, CloseDir> dir(::opendir(root.c_str()));
  if (!dir) return fail(io_error(errno));
  const int dir_fd = ::dirfd(dir.get());
  std::vector<SessionSummary> out;
  std::string record_name;
  for (;;) {
    // Cleared before each readdir, because a null return means either the end or an error and only
    // errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(io_error(errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !is_directory_entry(dir_fd, *entry)) continue;
    record_name.assign(name).append("/meta.json");
    // The record's path is relative to the open directory's descriptor.
    auto text = read_file_at(dir_fd, record_name.c_str());
    std::optional<std::string> damage;
    Result<SessionMeta> meta = SessionMeta{};
    if (!text) {
      damage = damage_of_record(text.error());
    } else if (meta = deserialize_session_meta(*text); !meta) {
      damage = fmt::format("its meta.json cannot be read: {}", meta.error().message());
    }
    // Damaged entries are kept whatever all and with_tombstones say; their other fields stay empty
    // and their state is left at Open.
    if (damage) {
      // Only what a session could be: a directory of another name is not the program's.
      if (is_session_id(name)) out.push_back({std::string(name), {}, {}, {}, SessionState::Open, std::move(damage)});
      continue;
    }
    // E.g. with all false and with_tombstones true, closed sessions are dropped and tombstones
    // kept; open, closing and failed sessions are always kept.
    bool kept = meta->state == SessionState::Closed      ? all
                : meta->state == SessionState::Discarded ? with_tombstones
                                                         : true;
    if (!kept) continue;
    out.push_back({std::move(meta->id), std::move(meta->host_repo), std::move(meta->labels),
                   std::move(meta->created_at), meta->state, std::nullopt});
  }
  // readdir gives no set order; sorting by id makes the listing repeatable.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

std::optional<std::string> session_damage(const std::string& id) {
  if (!is_session_id(id)) return std::nullopt;
  const fs::path dir = sessions_dir() / id;
  auto is_dir = as_acting_user([&]() -> Result<bool> {
    struct stat st;
    // lstat does not follow a link, so a link at the session's path counts as no session directory
    // and is reported as not damaged.
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  });
  // A failure to switch to the user's ids is treated like a missing directory.
  if (!is_dir || !*is_dir) return std::nullopt;
  auto stored = read_stored(dir, true);
  if (!stored) return stored.error().to_string();
  if (!stored->record) return damage_of_record(stored->record.error());
  auto meta = deserialize_session_meta(*stored->record);
  if (!meta) return fmt::format("its meta.json cannot be read: {}", meta.error().message());
  // Tested before the pool, since a tombstone has no pool left and is not damage.
  if (meta->state == SessionState::Discarded) return std::nullopt;
  if (!stored->pool) return fmt::format("its pool cannot be opened: {}", stored->pool.error());
  return std::nullopt;
}

Result<void, SessionError> remove_damaged_session(const std::string& id) {
  const fs::path dir = sessions_dir() / id;
  auto lock = lock_session_dir(dir, id, SessionLockKind::Ending);
  if (!lock) return fail(std::move(lock).error());
  // Looked at again under the lock: an open may have finished meanwhile.
  if (!session_damage(id)) return fail(SessionError::Other{fmt::format("session {} is no longer damaged", quote_text(id))});
  // Removed with the user's ids, like every other read of the user's tree here.
  auto removed = as_acting_user([&] { return remove_tree(dir); });
  if (!removed) return fail(io_error(removed.error().os_code()));
  return {};
}

Result<void, SessionError> discard_session(Session session) {
  // The transition is checked before anything is removed: only Open and FailedToClose sessions may
  // be discarded.
  auto next = session_transition(session.meta.state, SessionEvent::Discard);
  if (!next) return fail(named_transition(session, std::move(next).error()));
  if (auto removed = remove_tree(session.dir / "pool"); !removed) {
    return fail(SessionError::Pool{BranchPoolError::Io{removed.error().message()}});
  }
  if (auto removed = remove_tree(session.dir / "runs"); !removed) return fail(io_error(removed.error().os_code()));
  // Reached only when both removals worked; a failed removal returns with meta.json still showing
  // the old state.
  session.meta.state = *next;
  session.meta.discarded_at = now_text();
  // This rewritten record is the tombstone that list_sessions shows with with_tombstones and that
  // parse_stored reports as NotFound.
  return write_session_meta(session.dir, session.meta);
}

Result<void, SessionError> purge_session(Session session) {
  // Only Closed passes; purging is checked here directly instead of through session_transition.
  if (session.meta.state != SessionState::Closed) {
    return fail(SessionError::PurgeNotPermitted{session.meta.state, session.meta.id});
  }
  if (auto removed = remove_tree(session.dir); !removed) return fail(io_error(removed.error().os_code()));
  return {};
}

}  // namespace retort
