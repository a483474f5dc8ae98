// Taking on another user's ids for one thread or one child, never for the
// whole process.
//
// A root process that acts for an ordinary user does the work that touches the
// user's files with the user's own ids, so the kernel's permission checks, not
// the program's, decide what it may read and write, and a link the user planted
// leads nowhere the user could not go anyway. The id changes here are made with
// raw system calls, which the kernel applies to the calling thread alone (the C
// library's wrappers would apply them to every thread of the process).
#pragma once

#include <sys/types.h>

#include <exception>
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

// Runs `work` (returning a `Result<T>`) on a thread of its own that has taken
// `ids` first; the thread ends with the call, so the ids never outlive it. With
// no ids, `work` runs here with the process's own. Blocks until `work` returns;
// an exception it throws is thrown again here.
template <typename Work>
std::invoke_result_t<Work&> run_with_user_ids(const std::optional<UserIds>& ids, Work&& work) {
  using R = std::invoke_result_t<Work&>;
  if (!ids) return work();
  std::optional<R> result;
  std::exception_ptr thrown;
  try {
    std::thread worker([&] {
      try {
        if (int err = take_user_ids(*ids); err != 0) {
          result.emplace(fail(os_error(err, "take on the user's ids")));
        } else {
          result.emplace(work());
        }
      } catch (...) {
        thrown = std::current_exception();
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("start a thread with the user's ids"));
  }
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*result);
}

}  // namespace retort
