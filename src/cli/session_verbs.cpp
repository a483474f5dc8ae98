// The session verbs: each runs on the main task after the privilege drop, does
// its work through the session store, and prints exactly one line: its JSON
// result on standard output, or its failure on standard error.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "base/time_text.hpp"
#include "base/json_out.hpp"
#include "base/utf8.hpp"
#include "base/process.hpp"
#include "base/std_streams.hpp"
#include "base/file_tree.hpp"
#include "base/text.hpp"
#include "cli/session_cli.hpp"
#include "core/paths.hpp"
#include "core/run_dir.hpp"
#include "core/ulid.hpp"
#include "session/session_close.hpp"
#include "session/session_lock.hpp"
#include "session/session_store.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

// A verb's success: its one JSON line.
Outcome succeeded(const Json& result) { return Outcome::result_line(dump_compact(result), "the session result"); }

// A verb's failure: its one line on standard error.
Outcome failed(std::string_view line) { return Outcome::failure(line); }


// The failure line of `verb` for `error`.
std::string verb_failure(std::string_view verb, const SessionError& error) {
  return fmt::format("session {} failed: {}", verb, error);
}

// What a damaged session's failure line adds: why, and what removes it.
std::string damage_hint(const std::string& id, const std::string& damage) {
  return fmt::format("session {} is damaged: {}; \"retort-core session discard {}\" removes it", quote_text(id),
                     damage, id);
}

// Loads the session the user named; a missing one is told apart from a broken one.
Result<Session, std::string> load_for(std::string_view verb, const std::string& id) {
  auto session = load_session(id);
  if (session) return std::move(*session);
  auto damage = session_damage(id);
  if (std::holds_alternative<SessionError::NotFound>(session.error().value)) {
    if (damage) return Unexpected<std::string>{fmt::format("session not found: {} ({})", id, damage_hint(id, *damage))};
    return Unexpected<std::string>{fmt::format("session not found: {}", id)};
  }
  if (damage) return Unexpected<std::string>{fmt::format("{} ({})", verb_failure(verb, session.error()), damage_hint(id, *damage))};
  return Unexpected<std::string>{verb_failure(verb, session.error())};
}

Json session_json(const Session& session) {
  const SessionMeta& meta = session.meta;
  Json j;
  j["host_repo"] = path_text(meta.host_repo);
  j["id"] = meta.id;
  j["labels"] = meta.labels;
  j["last_close_failure"] = meta.last_close_failure ? Json(*meta.last_close_failure) : Json(nullptr);
  j["mirror_refs"] = meta.mirror_refs;
  j["path"] = path_text(session.dir);
  j["state"] = std::string(session_state_name(meta.state));
  return j;
}

Json session_list_json(const SessionSummary& summary) {
  Json j;
  if (summary.damage) {
    j["damage"] = *summary.damage;
    j["id"] = summary.id;
    j["path"] = path_text(sessions_dir() / summary.id);
    j["state"] = "damaged";
    return j;
  }
  j["created_at"] = summary.created_at;
  j["host_repo"] = path_text(summary.host_repo);
  j["id"] = summary.id;
  j["labels"] = summary.labels;
  j["state"] = std::string(session_state_name(summary.state));
  return j;
}

Json id_and_state(const std::string& id, std::string_view state) {
  Json j;
  j["id"] = id;
  j["state"] = std::string(state);
  return j;
}

// Loads the session the user named and takes its lock of `kind`, which reads
// the record again.
Result<std::pair<Session, SessionLock>, std::string> lock_for(std::string_view verb, const std::string& id,
                                                             SessionLockKind kind) {
  auto session = load_for(verb, id);
  if (!session) return Unexpected<std::string>{std::move(session).error()};
  auto lock = lock_session(*session, kind);
  if (!lock) {
    if (std::holds_alternative<SessionError::NotFound>(lock.error().value)) {
      return Unexpected<std::string>{fmt::format("session not found: {}", id)};
    }
    return Unexpected<std::string>{verb_failure(verb, lock.error())};
  }
  return std::pair<Session, SessionLock>(std::move(*session), std::move(*lock));
}

// Discard and purge: load the session, hand it to `end`, and report the id as
// given with the state it ended in.
Outcome end_session(std::string_view verb, const std::string& id, Result<void, SessionError> (*end)(Session),
                std::string_view ended) {
  // A session without a readable record has nothing to keep: it goes whole.
  if (session_damage(id)) {
    if (auto removed = remove_damaged_session(id); !removed) return failed(verb_failure(verb, removed.error()));
    return succeeded(id_and_state(id, ended));
  }
  auto locked = lock_for(verb, id, SessionLockKind::Ending);
  if (!locked) return failed(locked.error());
  if (auto done = end(std::move(locked->first)); !done) return failed(verb_failure(verb, done.error()));
  return succeeded(id_and_state(id, ended));
}

// The host repository's current branch, the mirror of an open without `--mirror`.
awaitable<Result<std::string, SessionError>> current_branch(const fs::path& host_repo) {
  const std::string context = "git symbolic-ref --short HEAD";
  std::vector<std::string> args = {"symbolic-ref", "--short", "HEAD"};
  Command git("git", std::move(args));
  git.cwd = host_repo.native();
  auto out = co_await run_output(std::move(git));
  if (!out) co_return fail(SessionError::Io{out.error().message()});
  if (!out->status.success()) co_return fail(SessionError::Git{context, utf8_lossy(out->err)});
  std::string text = utf8_lossy(out->out);
  std::string branch(trim_ascii_space(text));
  if (branch.empty()) co_return fail(SessionError::Git{context, "empty output"});
  co_return branch;
}

awaitable<Result<Json, SessionError>> open_session(OpenArgs args) {
  // One absolute, link-free name for the repository: the look-up, the fetch and
  // the push run in different directories, and an absolute path can never be
  // taken for an option by git.
  std::error_code ec;
  fs::path host_repo = fs::canonical(args.host_repo, ec);
  if (ec) {
    co_return fail(SessionError::Io{fmt::format("{}: host repository {} cannot be opened; give the path of a git "
                                                "repository",
                                                os_error_text(ec.value()), path_text(args.host_repo))});
  }

  std::string id = new_ulid();
  fs::path dir = sessions_dir() / id;
  // A session's record, pool and runs are its user's alone, whatever the umask.
  fs::create_directories(dir.parent_path(), ec);
  if (!ec && ::mkdir(dir.c_str(), kPrivateDirMode) != 0) ec.assign(errno, std::system_category());
  if (ec) {
    co_return fail(SessionError::Io{
        fmt::format("{}: session directory {} cannot be made", os_error_text(ec.value()), path_text(dir))});
  }
  // Held until the record is written: nothing removes a session being opened.
  // An open that fails leaves no directory; one that is killed leaves one that
  // `list` shows as damaged and discard removes.
  auto lock = lock_session_dir(dir, id, SessionLockKind::Ending);
  if (!lock) co_return fail(std::move(lock).error());
  struct RemoveUnlessKept {
    fs::path dir;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (!keep) (void)remove_tree(dir);
    }
  } partial{dir};

  std::vector<std::string> mirrors = std::move(args.mirror);
  if (mirrors.empty()) {
    auto branch = co_await current_branch(host_repo);
    if (!branch) co_return fail(std::move(branch).error());
    mirrors.push_back(std::move(*branch));
  }

  fs::path pool_dir = dir / "pool";
  if (::mkdir(pool_dir.c_str(), kPrivateDirMode) != 0) ec.assign(errno, std::system_category());
  if (ec) co_return fail(SessionError::Pool{BranchPoolError::Io{os_error_text(ec.value())}});
  std::vector<std::string> init_args = {"init", "--bare", "--quiet"};
  std::optional<fs::path> cwd = pool_dir;
  auto init = co_await run_pool_git(std::move(cwd), std::move(init_args));
  if (!init) co_return fail(SessionError::Pool{std::move(init).error()});
  std::vector<std::string> fetch = {"fetch", "--no-tags", path_text(host_repo)};
  for (const auto& mirror : mirrors) fetch.push_back(fmt::format("+refs/heads/{0}:refs/heads/host/{0}", mirror));
  cwd = pool_dir;
  auto fetched = co_await run_pool_git(std::move(cwd), std::move(fetch), std::nullopt, transfer_bounds());
  if (!fetched) co_return fail(SessionError::Pool{std::move(fetched).error()});

  SessionMeta meta;
  meta.id = id;
  meta.state = SessionState::Open;
  meta.host_repo = host_repo;
  meta.mirror_refs = std::move(mirrors);
  if (args.label) meta.labels.push_back(std::move(*args.label));
  meta.created_at = now_text();
  if (auto written = write_session_meta(dir, meta); !written) co_return fail(std::move(written).error());
  partial.keep = true;

  Json j;
  j["id"] = id;
  j["path"] = path_text(dir);
  co_return j;
}

Outcome show_verb(std::string_view verb, const std::string& id) {
  auto session = load_for(verb, id);
  if (!session) return failed(session.error());
  return succeeded(session_json(*session));
}

}  // namespace

awaitable<Outcome> session_open_cmd(OpenArgs args) {
  auto opened = co_await open_session(std::move(args));
  if (!opened) co_return failed(verb_failure("open", opened.error()));
  co_return succeeded(std::move(*opened));
}

Outcome session_attach_cmd(const std::string& id) { return show_verb("attach", id); }

Outcome session_show_cmd(const std::string& id) { return show_verb("show", id); }

Outcome session_list_cmd(bool all, bool with_tombstones) {
  auto sessions = list_sessions(all, with_tombstones);
  if (!sessions) return failed(verb_failure("list", sessions.error()));
  Json list = Json::array();
  for (const auto& summary : *sessions) list.push_back(session_list_json(summary));
  return succeeded(std::move(list));
}

Outcome session_discard_cmd(const std::string& id) { return end_session("discard", id, discard_session, "discarded"); }

Outcome session_label_cmd(const std::string& id, const std::string& label) {
  auto locked = lock_for("label", id, SessionLockKind::Record);
  if (!locked) return failed(locked.error());
  Session* session = &locked->first;
  session->meta.labels.push_back(label);
  if (auto written = write_session_meta(session->dir, session->meta); !written) {
    return failed(verb_failure("label", written.error()));
  }
  Json j;
  j["id"] = session->meta.id;
  j["labels"] = session->meta.labels;
  return succeeded(std::move(j));
}

Outcome session_purge_cmd(const std::string& id) { return end_session("purge", id, purge_session, "purged"); }

awaitable<Outcome> session_close_cmd(CloseArgs args) {
  auto locked = lock_for("close", args.id, SessionLockKind::Ending);
  if (!locked) co_return failed(locked.error());
  Session* session = &locked->first;
  // A pair naming a run's result branch is never pushed; whoever asked for it
  // must hear so.
  std::vector<const PairSpec*> kept = pushable_pairs(args.pair);
  for (const auto& pair : args.pair) {
    if (std::find(kept.begin(), kept.end(), &pair) != kept.end()) continue;
    print_stderr_line(
        fmt::format("[session] skipping pair {}:{}: pool branches under runs/ are never pushed", pair.pool, pair.host));
  }
  auto closed = co_await close_session(*session, args.pair);
  if (!closed) co_return failed(verb_failure("close", closed.error()));
  co_return succeeded(id_and_state(session->meta.id, "closed"));
}

}  // namespace retort
