// Taking on another user's ids for one thread or one child, never for the
// whole process.
//
// A root process that acts for an ordinary user does the work that touches the
// user's files with the user's own ids, so the kernel's permission checks, not
// the program's, decide what it may read and write, and a link the user planted
// leads nowhere the user could not go anyway. The id changes here are made with
// raw system calls, which the kernel applies to the calling thread alone (the C
// library's wrappers would apply them to every thread of the process).
//
// Two ways, for two kinds of work:
// - `FileIdsThread`: one long-lived thread that holds the user's filesystem ids
//   and groups and keeps root's real, effective and saved ids, for file work
//   only (opening, making, reading, writing, renaming, removing). The user can
//   never signal it: the kernel lets a sender signal a thread only when the
//   sender's ids match the thread's real or saved user id.
// - `run_with_user_ids`: a thread of its own per call that takes all of the
//   user's ids for good, for work that is more than file work (network, a
//   child process) or that must not keep any capability at all.
#pragma once

#include <sys/types.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace retort {

struct UserIds {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups

  bool operator==(const UserIds&) const = default;
};

// Sets the calling thread's supplementary groups, then its real, effective and
// saved group ids, then its user ids, for good: with all three user ids not 0
// the thread keeps no capability and cannot take root back. Returns 0 or the
// errno of the failing step. Async-signal-safe, so a child may call it between
// fork and exec.
int take_user_ids(const UserIds& ids) noexcept;

// Sets the calling thread's supplementary groups, then its filesystem group id,
// then its filesystem user id, leaving its real, effective and saved ids as they
// are. With a filesystem user id not 0 the kernel checks every file access
// against the user's ids and groups, and clears the file capabilities
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_CHOWN, CAP_FSETID,
// ...) from the thread's effective set; the others stay. access() and
// faccessat() without AT_EACCESS still check the real ids. Returns 0 or the
// errno of the failing step (EPERM when an id did not take).
int take_file_ids(const UserIds& ids) noexcept;

// A thread that holds `ids` as its filesystem ids and groups (`take_file_ids`)
// for its whole life and runs the file work given to it, one job at a time. It
// starts at the first job, so a command that never acts for the user never
// pays for it, and ends once the object is gone and the jobs queued are done.
// The work it runs must be file work alone: it keeps root's other
// capabilities, and a process started from it would run as root.
class FileIdsThread {
 public:
  explicit FileIdsThread(UserIds ids);
  ~FileIdsThread();
  FileIdsThread(const FileIdsThread&) = delete;
  FileIdsThread& operator=(const FileIdsThread&) = delete;

  const UserIds& ids() const;

  // Runs `job` on the thread and waits for it; called from the thread itself
  // (a job that asks for more file work), runs it right here. An error when the
  // thread could not be started or could not take the ids; `job` then never
  // runs. Any thread may call it; `job` must not throw.
  Result<void> run(const std::function<void()>& job);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

namespace detail {

// Runs `work` through `runner` (which calls the job it is given once, or fails
// without calling it) and hands back what `work` returned, or the runner's
// error; an exception `work` throws is thrown again here.
template <typename Work, typename Runner>
std::invoke_result_t<Work&> run_capturing(Work& work, Runner&& runner) {
  using R = std::invoke_result_t<Work&>;
  std::optional<R> result;
  std::exception_ptr thrown;
  Result<void> ran = runner([&] {
    try {
      result.emplace(work());
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  if (thrown) std::rethrow_exception(thrown);
  if (!ran) return fail(std::move(ran).error());
  return std::move(*result);
}

Result<void> run_on_own_thread(const UserIds& ids, const std::function<void()>& job);

}  // namespace detail

// Runs `work` (returning a `Result<T>`) on a thread of its own that has taken
// `ids` first (`take_user_ids`); the thread ends with the call, so the ids never
// outlive it. With no ids, `work` runs here with the process's own. Blocks until
// `work` returns; an exception it throws is thrown again here.
template <typename Work>
std::invoke_result_t<Work&> run_with_user_ids(const std::optional<UserIds>& ids, Work&& work) {
  if (!ids) return work();
  return detail::run_capturing(work, [&](const std::function<void()>& job) { return detail::run_on_own_thread(*ids, job); });
}

}  // namespace retort
