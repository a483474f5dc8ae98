/*
 * Turns a `SessionError` into the one-line message that the commands print, by visiting its
 * variant with one overload for each alternative. Wrapped errors from the pool, the materialiser,
 * the fetch and the supervisor appear after a short prefix naming their layer; `Transition` and
 * `Other` give their own text unprefixed.
 */
#include "session/session_error.hpp"

namespace retort {

std::string SessionError::to_string() const {
  struct Text {
    std::string operator()(const Io& e) const { return fmt::format("io error: {}", e.error); }
    std::string operator()(const Pool& e) const { return fmt::format("pool error: {}", e.error); }
    std::string operator()(const Git& e) const { return fmt::format("git error in {}: {}", e.context, e.message); }
    std::string operator()(const Transition& e) const { return e.transition.to_string(); }
    // Session ids are passed through `quote_text`, here and in the purge message.
    std::string operator()(const NotFound& e) const { return fmt::format("session {} not found", quote_text(e.id)); }
    std::string operator()(const PurgeNotPermitted& e) const {
      return fmt::format("purge of session {} not permitted from state {} (closed required)", quote_text(e.id),
                         session_state_display_name(e.state));
    }
    std::string operator()(const MetadataParse& e) const { return fmt::format("metadata parse error: {}", e.error); }
    std::string operator()(const WorkspaceMaterialize& e) const {
      return fmt::format("workspace materialize error: {}", e.error);
    }
    std::string operator()(const SandboxFetch& e) const { return fmt::format("sandbox fetch error: {}", e.error); }
    // `Error` values, here and in `SandboxInput`, use the alternate `{:#}` form.
    std::string operator()(const Supervisor& e) const { return fmt::format("agent supervisor error: {:#}", e.error); }
    std::string operator()(const SandboxInput& e) const {
      return fmt::format("sandbox input error: {} could not be had: {:#}", e.what, e.error);
    }
    std::string operator()(const RedactorBuild& e) const { return fmt::format("redactor build error: {}", e.text); }
    std::string operator()(const SandboxUnsupported&) const {
      return "sandbox backend (Firecracker) requires Linux + KVM; use the default RunBackend to keep the "
             "host-subprocess path";
    }
    std::string operator()(const Other& e) const { return e.text; }
  };
  // `std::visit` needs a callable overload for every alternative, so a new alternative in
  // `Variant` does not compile until `Text` handles it.
  return std::visit(Text{}, value);
}

}  // namespace retort
