// The states of a session, the changes allowed between them, and the refused
// change.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace retort {

enum class SessionState { Open, Closing, Closed, FailedToClose, Discarded };

// The name stored in `meta.json` and shown in JSON output: "open", "closing",
// "closed", "failed_to_close", "discarded".
std::string_view session_state_name(SessionState state);
// The state of a stored name; nullopt for any other text.
std::optional<SessionState> session_state_from_name(std::string_view name);

// The name shown in messages: "Open", "Closing", "Closed", "FailedToClose",
// "Discarded" (the stored form is lower-case and differs).
std::string_view session_state_display_name(SessionState state);

// A state change the session refused: from its current state to the named target
// (such as "closing", or "accept-new-run" for a new run).
struct InvalidTransition {
  SessionState from = SessionState::Open;
  std::string to;
  // The session, when the caller knows it: the text then names it and says
  // what the user can do instead.
  std::string session_id = {};

  std::string to_string() const;
};

// What can happen to a session after it was opened. Purging is not here: it ends
// the session's record instead of changing its state.
enum class SessionEvent { BeginClose, FinishClose, FailClose, Discard, AcceptRun };

// The state after `event`, or the refusal naming the event's target.
Result<SessionState, InvalidTransition> session_transition(SessionState from, SessionEvent event);

}  // namespace retort

template <>
struct fmt::formatter<retort::InvalidTransition> : retort::DisplayFormatter<retort::InvalidTransition> {};
