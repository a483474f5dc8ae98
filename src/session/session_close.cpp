#include "session/session_close.hpp"

#include "core/pool_push.hpp"

namespace retort {

namespace {

// Moves the record to the state `event` leads to and writes it.
Result<void, SessionError> record_transition(Session& session, SessionEvent event) {
  auto next = session_transition(session.meta.state, event);
  if (!next) return fail(SessionError::Transition{std::move(next).error()});
  session.meta.state = *next;
  return write_session_meta(session.dir, session.meta);
}

}  // namespace

awaitable<Result<void, SessionError>> close_session(Session& session, const std::vector<PairSpec>& pairs) {
  auto closing = session_transition(session.meta.state, SessionEvent::BeginClose);
  if (!closing) co_return fail(SessionError::Transition{std::move(closing).error()});
  session.meta.last_close_failure.reset();
  if (auto begun = record_transition(session, SessionEvent::BeginClose); !begun) co_return begun;

  auto pushed = co_await atomic_push(session.pool, session.meta.host_repo, pairs);
  if (pushed) co_return record_transition(session, SessionEvent::FinishClose);

  session.meta.last_close_failure = pushed.error().to_string();
  if (auto failed = record_transition(session, SessionEvent::FailClose); !failed) co_return failed;
  co_return fail(SessionError::Pool{std::move(pushed).error()});
}

}  // namespace retort
