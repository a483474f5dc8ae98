// The states of a session and the refused change between them.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace retort {

enum class SessionState { Open, Closing, Closed, FailedToClose, Discarded };

// The name shown in messages: "Open", "Closing", "Closed", "FailedToClose",
// "Discarded" (the stored form is lower-case and differs).
std::string_view session_state_display_name(SessionState state);

// A state change the session refused: from its current state to the named target
// (such as "closing", or "accept-new-run" for a new run).
struct InvalidTransition {
  SessionState from = SessionState::Open;
  std::string to;

  std::string to_string() const;
};

}  // namespace retort

template <>
struct fmt::formatter<retort::InvalidTransition> : retort::DisplayFormatter<retort::InvalidTransition> {};
