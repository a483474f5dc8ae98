// The outside programs of the result harvest (debugfs, git), each run through
// the program's one bounded runner: in a process tree of its own, under a time
// limit and a memory bound, and ended at once, with everything it started,
// when the harvest is asked to stop; and the harvest's private scratch
// directories, removed off the scheduler's threads.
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
#include <vector>

#include "base/atomic_file.hpp"
#include "base/bounded_run.hpp"
#include "base/cut_off.hpp"
#include "base/error.hpp"
#include "base/file_tree.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/user_ids.hpp"

namespace retort {

// How long a harvest may take, how much memory each of its children may hold,
// and how many names it may write.
struct HarvestLimits {
  std::chrono::milliseconds whole{std::chrono::minutes(10)};
  std::chrono::milliseconds each_child{std::chrono::minutes(5)};
  // Far more than git or debugfs need for any real repository; a guest's
  // crafted pack or superblock would otherwise have them take gigabytes.
  size_t max_memory = size_t{512} << 20;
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
  const std::shared_ptr<CutOff>& cut_off() const { return cut_off_; }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;  // under `mutex_`
  const std::shared_ptr<CutOff> cut_off_ = std::make_shared<CutOff>();
};

// What every step of one harvest shares: its stop and its limits.
struct HarvestContext {
  std::shared_ptr<HarvestStop> stop = std::make_shared<HarvestStop>();
  HarvestLimits limits;
};

// A time limit as the user reads it: "600 s", or "250 ms" below a second.
std::string limit_text(std::chrono::milliseconds limit);

// Bytes of a child's standard output kept; a child that writes more is ended.
inline constexpr size_t kMaxChildOutput = size_t{1} << 20;

// Runs `cmd` to its end with standard output and error read (unless the
// command sends them elsewhere) under `ctx`'s bounds for each child: its time
// limit, its memory bound, its stop. A harvest already asked to stop starts
// nothing: `stopped` is set. With a `sink`, standard output goes there as it
// is read, however long it is.
awaitable<Result<BoundedOutput>> run_harvest_child(Command cmd, const HarvestContext& ctx, OutputSink sink = {});

// A path as one operand of an outside program: lossy UTF-8, and never read as
// an option.
std::string operand_text(const std::filesystem::path& path);

// Who works on the copies: the fetch's user when the program is root, else the
// program itself. Nothing the guest wrote is handled with root's powers.
std::optional<UserIds> copy_owner(const std::optional<UserIds>& fetch_user);

// True for a root process with no user other than root to act as.
bool root_without_user(const std::optional<UserIds>& user);

// The start of the name of every directory a harvest makes in the temporary
// directory: "retort-harvest-<pid>-<start>-", the program's pid and start time
// (`process_start_ticks`), which name the program for good. A directory whose
// program has ended is a dead harvest's, and `remove_dead_harvest_scratch`
// removes it; no other is touched.
std::string harvest_scratch_prefix();

// Removes from `dir` (the temporary directory) the directories of harvests
// whose program has ended (killed, crashed) before it could remove them:
// directories of mode 0700 named with `harvest_scratch_prefix` of a process
// that no longer lives. A directory is emptied with its owner's ids, so nothing
// in it is removed with more rights than its owner has; no link is followed.
// At most `max_entries` entries of `dir` are read. Blocking; returns the paths
// removed.
std::vector<std::filesystem::path> remove_dead_harvest_scratch(const std::filesystem::path& dir,
                                                               size_t max_entries = kMaxSweptEntries);

// A `TempDir` (`harvest_scratch_prefix()` + "XXXXXX", mode 0700) given to
// `owner` when there is one, whose contents are removed with the owner's ids,
// on a blocking thread, by `remove`. The directory itself goes with the `TempDir`.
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
