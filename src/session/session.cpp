#include "session/session.hpp"

namespace retort {

namespace {

SessionError sessions_not_available() { return SessionError::Other{"sessions are not available yet"}; }

}  // namespace

awaitable<Result<SessionRunResult, SessionError>> run_in_session(const RunSpec&, std::optional<std::filesystem::path>,
                                                                 std::optional<std::filesystem::path>,
                                                                 std::optional<std::filesystem::path>, bool, Session) {
  co_return fail(sessions_not_available());
}

}  // namespace retort
