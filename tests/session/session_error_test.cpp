/*
 * Checks the text that session-related errors show when formatted with fmt, including errors
 * nested inside other errors. Each case pairs a value already formatted into a string with the
 * text it should show, and the loop at the end compares them one by one. A wrapping error shows
 * its own prefix followed by the inner error's full text. So changing an inner type's wording also
 * changes every outer text that wraps it.
 */
#include "session/session_error.hpp"

#include <gtest/gtest.h>

namespace retort {
namespace {

// The cases also pin down quoting. A NotFound name is put in quotes, with its quote, backslash,
// newline and control byte escaped. Other text is shown exactly as given: braces in it are not
// read as format fields, and an empty one shows nothing.
TEST(SessionError, DisplayTexts) {
  using SE = SessionError;
  using BPE = BranchPoolError;
  // Shared by every Io case, so each level of nesting can be checked to carry the same message
  // through unchanged.
  const std::string io = "No such file or directory (os error 2)";
  // Each case is formatted while the array is built. A formatter that throws therefore fails the
  // whole test before any comparison runs.
  struct Case {
    std::string shown;
    std::string expected;
  } cases[] = {
      {fmt::format("{}", SE(SE::Io{io})), "io error: No such file or directory (os error 2)"},
      {fmt::format("{}", SE(SE::Pool{BPE::RefExists{"runs/01J"}})),
       "pool error: ref \"runs/01J\" already exists in pool; refusing to overwrite"},
      {fmt::format("{}", SE(SE::Git{"git fetch", "fatal: bad\n"})), "git error in git fetch: fatal: bad\n"},
      {fmt::format("{}", SE(SE::Transition{{SessionState::Closed, "accept-new-run"}})),
       "invalid session transition Closed \u2192 accept-new-run"},
      {fmt::format("{}", SE(SE::NotFound{"01J"})), "session \"01J\" not found"},
      {fmt::format("{}", SE(SE::NotFound{"a\"b\\c\nd\x01"})), "session \"a\\\"b\\\\c\\nd\\u{1}\" not found"},
      {fmt::format("{}", SE(SE::PurgeNotPermitted{SessionState::Open, "01J"})),
       "purge of session \"01J\" not permitted from state Open (closed required)"},
      {fmt::format("{}", SE(SE::MetadataParse{"expected value at line 1 column 1"})),
       "metadata parse error: expected value at line 1 column 1"},
      {fmt::format("{}", SE(SE::WorkspaceMaterialize{MaterializeError::PoolRefNotFound{"host/main"}})),
       "workspace materialize error: pool ref host/main not found in pool; was it mirrored at session open?"},
      {fmt::format("{}", SE(SE::SandboxFetch{HarvestError::Pool{BPE::Io{io}}})),
       "sandbox fetch error: pool error: io error: No such file or directory (os error 2)"},
      {fmt::format("{}", SE(SE::Supervisor{Error("boom").context("wait")})), "agent supervisor error: wait: boom"},
      {fmt::format("{}", SE(SE::SandboxInput{"the guest kernel (no --kernel given)", Error("404").context("download")})),
       "sandbox input error: the guest kernel (no --kernel given) could not be had: download: 404"},
      {fmt::format("{}", SE(SE::RedactorBuild{"bad"})), "redactor build error: bad"},
      {fmt::format("{}", SE(SE::SandboxUnsupported{})),
       "sandbox backend (Firecracker) requires Linux + KVM; use the default RunBackend to keep the "
       "host-subprocess path"},
      {fmt::format("{}", SE(SE::Other{"as is: {} \u2192"})), "as is: {} \u2192"},
      {fmt::format("{}", SE(SE::Other{""})), ""},

      {fmt::format("{}", BPE(BPE::Git{"open", "/p does not look like a bare git repo"})),
       "git error in open: /p does not look like a bare git repo"},
      {fmt::format("{}", BPE(BPE::ReservedNamespace{"runs/", "runs/x"})),
       "ref name \"runs/x\" falls in reserved namespace \"runs/\""},
      {fmt::format("{}", BPE(BPE::NonFastForward{"work", "main"})),
       "non-fast-forward push work -> main requires force: true"},

      {fmt::format("{}", MaterializeError(MaterializeError::Io{io})), "io error: " + io},
      {fmt::format("{}", MaterializeError(MaterializeError::Git{"git clone", "err"})), "git error in git clone: err"},

      {fmt::format("{}", HarvestError(HarvestError::Io{io})), "io error: " + io},
      {fmt::format("{}", HarvestError(HarvestError::GitFetch{"fatal: x"})), "hardened git fetch failed: fatal: x"},
      {fmt::format("{}", HarvestError(HarvestError::Debugfs{"/repo", "no such file"})),
       "debugfs error in /repo: no such file"},

      {fmt::format("{}", InvalidTransition{SessionState::FailedToClose, "closed"}),
       "invalid session transition FailedToClose \u2192 closed"},
      {std::string(session_state_display_name(SessionState::Closing)), "Closing"},
      {std::string(session_state_display_name(SessionState::Discarded)), "Discarded"},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so every mismatching case is reported in one run instead of
  // stopping at the first.
  for (const auto& c : cases) EXPECT_EQ(c.shown, c.expected);
}

}  // namespace
}  // namespace retort
