// Closing a session: its state moves to "closing", the chosen pool branches are
// pushed to the host repository atomically, and the state ends "closed" or
// "failed_to_close" with the failure's text.
//
// Runs on the main task; each git command is awaited before the next starts.
#pragma once

#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "core/branch_pool.hpp"
#include "session/session_error.hpp"
#include "session/session_store.hpp"

namespace retort {

// Closes `session` with `pairs` (in command-line order) and leaves its
// `meta.json` in the final state; `session.meta` follows it.
awaitable<Result<void, SessionError>> close_session(Session& session, const std::vector<PairSpec>& pairs);

}  // namespace retort
