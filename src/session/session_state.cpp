#include "session/session_state.hpp"

namespace retort {

std::string_view session_state_display_name(SessionState state) {
  switch (state) {
    case SessionState::Open:
      return "Open";
    case SessionState::Closing:
      return "Closing";
    case SessionState::Closed:
      return "Closed";
    case SessionState::FailedToClose:
      return "FailedToClose";
    case SessionState::Discarded:
      return "Discarded";
  }
  return "Open";
}

std::string InvalidTransition::to_string() const {
  return fmt::format("invalid session transition {} \u2192 {}", session_state_display_name(from), to);
}

}  // namespace retort
