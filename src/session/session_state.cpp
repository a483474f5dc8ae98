/*
 * Maps each session state to its stored and display names through one table indexed by the enum's
 * value, and decides each event's transition from a small rule per event. session_transition looks
 * up the event's rule and checks the current state against the rule's two allowed states. It
 * returns the new state, the unchanged state for an event that changes nothing, or an
 * InvalidTransition naming the event's target. InvalidTransition::to_string adds a hint only when
 * a session id was filled in.
 */
#include "session/session_state.hpp"

#include <array>
#include <stdexcept>
#include <utility>

namespace retort {

namespace {

struct StateNames {
  SessionState state;
  std::string_view stored;
  std::string_view display;
};

// Entries follow the declaration order of SessionState, because names_of indexes this table by the
// enum's numeric value; reordering either one breaks every name lookup.
constexpr std::array<StateNames, 5> kStates = {{
    {SessionState::Open, "open", "Open"},
    {SessionState::Closing, "closing", "Closing"},
    {SessionState::Closed, "closed", "Closed"},
    {SessionState::FailedToClose, "failed_to_close", "FailedToClose"},
    {SessionState::Discarded, "discarded", "Discarded"},
}};

const StateNames& names_of(SessionState state) { return kStates[static_cast<size_t>(state)]; }

// The state each event leads to, the target name a refusal shows, and the
// states it is allowed from.
struct EventRule {
  std::string_view target;
  // Always two allowed states; an event allowed from one state only names it twice, as FinishClose
  // and FailClose do with Closing.
  std::array<SessionState, 2> from;
  // nullopt keeps the state as it is.
  std::optional<SessionState> to;
};

EventRule rule_of(SessionEvent event) {
  using S = SessionState;
  switch (event) {
    case SessionEvent::BeginClose:
      return {"closing", {S::Open, S::FailedToClose}, S::Closing};
    case SessionEvent::FinishClose:
      return {"closed", {S::Closing, S::Closing}, S::Closed};
    case SessionEvent::FailClose:
      return {"failed_to_close", {S::Closing, S::Closing}, S::FailedToClose};
    case SessionEvent::Discard:
      return {"discarded", {S::Open, S::FailedToClose}, S::Discarded};
    case SessionEvent::AcceptRun:
      return {"accept-new-run", {S::Open, S::FailedToClose}, std::nullopt};
  }
  // Reached only by a value outside the enumerators, since every case returns.
  throw std::logic_error("unknown session event");
}

}  // namespace

std::string_view session_state_name(SessionState state) { return names_of(state).stored; }

std::optional<SessionState> session_state_from_name(std::string_view name) {
  for (const auto& s : kStates) {
    if (s.stored == name) return s.state;
  }
  return std::nullopt;
}

std::string_view session_state_display_name(SessionState state) { return names_of(state).display; }

std::string InvalidTransition::to_string() const {
  std::string text = fmt::format("invalid session transition {} \u2192 {}", session_state_display_name(from), to);
  if (session_id.empty()) return text;
  const std::string_view id = session_id;
  // Hints exist only for Closed and Closing; e.g. BeginClose on a closed session adds the purge
  // command after the plain text.
  switch (from) {
    case SessionState::Closed:
      if (to == "closing") {
        return fmt::format("{}: session {} is closed already, its branches pushed; \"retort-core session purge {}\" "
                           "removes it",
                           text, id, id);
      }
      if (to == "accept-new-run") {
        return fmt::format("{}: session {} is closed; open a new session (\"retort-core session open <repo>\") for "
                           "more runs",
                           text, id);
      }
      return fmt::format("{}: session {} is closed; \"retort-core session purge {}\" removes it", text, id, id);
    case SessionState::Closing:
      return fmt::format("{}: session {} is being closed; try again once the close has ended", text, id);
    default: return text;
  }
}

Result<SessionState, InvalidTransition> session_transition(SessionState from, SessionEvent event) {
  EventRule rule = rule_of(event);
  // E.g. BeginClose from Closed: Closed is neither Open nor FailedToClose, so the refusal is
  // {Closed, "closing"}; AcceptRun from Open passes and value_or keeps Open.
  if (from != rule.from[0] && from != rule.from[1]) return fail(InvalidTransition{from, std::string(rule.target)});
  return rule.to.value_or(from);
}

}  // namespace retort
