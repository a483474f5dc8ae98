// The outside programs of the result harvest (debugfs, git), each run to its
// end on a blocking thread in a process tree of its own, under a time limit of
// its own, and ended at once, with everything it started, when the harvest is
// asked to stop; and the harvest's private scratch directories, removed off the
// scheduler's threads.
//
// Threading: `HarvestStop::request` may be called from any thread; the
// awaitables may be awaited from any task, and do their blocking work on
// blocking threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file_tree.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/user_ids.hpp"

namespace retort {

class ProcessTree;

// How long a harvest may take, and how many names it may write.
struct HarvestLimits {
  std::chrono::milliseconds whole{std::chrono::minutes(10)};
  std::chrono::milliseconds each_child{std::chrono::minutes(5)};
  // Fewer names than the image's own inode count; for tests, which cannot
  // afford millions of names.
  std::optional<std::uint64_t> max_names;
};

// Asks a harvest to stop: the child running now is killed with its whole tree,
// and no other starts. The first reason given is kept.
class HarvestStop {
 public:
  void request(std::string reason);
  std::optional<std::string> reason() const;

 private:
  friend class HarvestChildRun;
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;            // under `mutex_`
  std::shared_ptr<const ProcessTree> running_;   // under `mutex_`
};

// What every step of one harvest shares: its stop and its limits.
struct HarvestContext {
  std::shared_ptr<HarvestStop> stop = std::make_shared<HarvestStop>();
  HarvestLimits limits;
};

// A time limit as the user reads it: "600 s", or "250 ms" below a second.
std::string limit_text(std::chrono::milliseconds limit);

// How a child of the harvest ended. Each stream keeps at most its first
// `kMaxChildOutput` bytes.
struct ChildRun {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;  // killed at its time limit
  bool stopped = false;    // killed because the harvest was asked to stop
};

inline constexpr size_t kMaxChildOutput = size_t{1} << 20;

// Runs `cmd` to its end with standard output and error read (unless the
// command sends them elsewhere), on a blocking thread, in a process tree of its
// own that is killed whole once the command has ended, at `limit`, or on
// `stop`. A harvest already asked to stop starts nothing: `stopped` is set.
awaitable<Result<ChildRun>> run_harvest_child(Command cmd, std::chrono::milliseconds limit,
                                              std::shared_ptr<HarvestStop> stop);

// A path as one operand of an outside program: lossy UTF-8, and never read as
// an option.
std::string operand_text(const std::filesystem::path& path);

// Who works on the copies: the fetch's user when the program is root, else the
// program itself. Nothing the guest wrote is handled with root's powers.
std::optional<UserIds> copy_owner(const std::optional<UserIds>& fetch_user);

// True for a root process with no user other than root to act as.
bool root_without_user(const std::optional<UserIds>& user);

// A `TempDir` (".tmpXXXXXX", mode 0700) given to `owner` when there is one,
// whose contents are removed with the owner's ids, on a blocking thread, by
// `remove`. The directory itself goes with the `TempDir`.
class HarvestScratch {
 public:
  static awaitable<Result<HarvestScratch>> create(std::optional<UserIds> owner);
  HarvestScratch(HarvestScratch&&) noexcept = default;
  HarvestScratch& operator=(HarvestScratch&&) = delete;

  const std::filesystem::path& path() const { return dir_->path(); }
  const std::optional<UserIds>& owner() const { return owner_; }
  // Removes the directory and its contents; failures are ignored.
  static awaitable<void> remove(HarvestScratch scratch);

 private:
  HarvestScratch(std::shared_ptr<::retort::TempDir> dir, std::optional<UserIds> owner)
      : dir_(std::move(dir)), owner_(std::move(owner)) {}
  std::shared_ptr<::retort::TempDir> dir_;
  std::optional<UserIds> owner_;
};

// Runs `work` on a blocking thread with `owner`'s ids (the process's own
// without one), and resumes the caller with its result.
template <typename Work>
auto as_owner(std::optional<UserIds> owner, Work work) -> awaitable<std::invoke_result_t<Work&>> {
  auto job = [owner = std::move(owner), work = std::move(work)]() mutable { return run_with_user_ids(owner, work); };
  auto blocking = spawn_blocking(std::move(job));
  co_return co_await std::move(blocking);
}

}  // namespace retort
