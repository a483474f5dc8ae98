#include "session/session_close.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/pool_push.hpp"

namespace retort {

namespace {

// Moves the record to the state `event` leads to and writes it.
Result<void, SessionError> record_transition(Session& session, SessionEvent event) {
  auto next = session_transition(session.meta.state, event);
  if (!next) return fail(named_transition(session, std::move(next).error()));
  session.meta.state = *next;
  return write_session_meta(session.dir, session.meta);
}

// A pool branch of a pair that the pool does not have fails with git's own
// words; the user also hears which branch it is and how to list the others.
BranchPoolError with_missing_branch_hint(BranchPoolError error, const Session& session,
                                         const std::vector<PairSpec>& pairs) {
  auto* git = std::get_if<BranchPoolError::Git>(&error.value);
  if (git == nullptr) return error;
  for (const auto& pair : pairs) {
    if (git->context != fmt::format("git rev-parse --verify refs/heads/{}", pair.pool)) continue;
    git->message = fmt::format(
        "{} (session {} has no pool branch {}; \"git -C {} branch\" lists its branches)",
        trim_white_space(git->message), session.meta.id, quote_text(pair.pool), path_text(session.pool.path));
    break;
  }
  return error;
}

}  // namespace

awaitable<Result<void, SessionError>> close_session(Session& session, const std::vector<PairSpec>& pairs) {
  auto closing = session_transition(session.meta.state, SessionEvent::BeginClose);
  if (!closing) co_return fail(named_transition(session, std::move(closing).error()));
  session.meta.last_close_failure.reset();
  if (auto begun = record_transition(session, SessionEvent::BeginClose); !begun) co_return begun;

  auto pushed = co_await atomic_push(session.pool, session.meta.host_repo, pairs);
  if (pushed) co_return record_transition(session, SessionEvent::FinishClose);

  pushed = fail(with_missing_branch_hint(std::move(pushed).error(), session, pairs));
  session.meta.last_close_failure = pushed.error().to_string();
  if (auto failed = record_transition(session, SessionEvent::FailClose); !failed) co_return failed;
  co_return fail(SessionError::Pool{std::move(pushed).error()});
}

}  // namespace retort
