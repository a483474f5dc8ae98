/*
 * Runs the harvest's outside programs through the bounded runner and looks after its scratch
 * directories. `HarvestStop` keeps the first stop reason under its mutex and cuts the shared
 * `CutOff`, which `run_harvest_child` puts into every child's bounds, so a stop ends the child
 * running now. Scratch directories carry the program's mark in their name and are made and emptied
 * on blocking threads, with the owner's ids where there is one. `remove_dead_harvest_scratch`
 * sweeps the directories that ended programs left behind.
 */
#include "vm/harvest_child.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <limits>

#include "base/process_tree.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace retort {
namespace fs = std::filesystem;

void HarvestStop::request(std::string reason) {
  {
    std::lock_guard lock(mutex_);
    // Later requests keep the first reason but still cut off.
    if (!reason_) reason_ = std::move(reason);
  }
  // Cut after the lock is released, so the reason is already recorded when a child sees the
  // cut-off.
  cut_off_->cut();
}

std::optional<std::string> HarvestStop::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

namespace {

std::string next_tree_name() {
  // Atomic, so harvests running at once in one process get distinct tree names, e.g.
  // "retort-harvest-1234-1", then "-2".
  static std::atomic<unsigned> counter{0};
  return fmt::format("retort-harvest-{}-{}", ::getpid(), ++counter);
}

}  // namespace

awaitable<Result<BoundedOutput>> run_harvest_child(Command cmd, const HarvestContext& ctx, OutputSink sink) {
  OutputBounds bounds;
  bounds.time = ctx.limits.each_child;
  // A sink takes output as it is read and nothing is kept, so only output held in memory is
  // capped.
  bounds.max_output = sink ? std::numeric_limits<size_t>::max() : kMaxChildOutput;
  bounds.cut_off = ctx.stop->cut_off();
  bounds.max_memory = ctx.limits.max_memory;
  auto ran = run_bounded(std::move(cmd), next_tree_name(), std::move(bounds), std::move(sink));
  co_return co_await std::move(ran);
}

std::string limit_text(std::chrono::milliseconds limit) {
  // 600000 ms gives "600 s", while 1500 ms gives "1500 ms", since only whole seconds are shown in
  // seconds.
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

std::string operand_text(const fs::path& path) {
  std::string text = utf8_lossy(path.native());
  // "-rf" becomes "./-rf"; an empty path stays empty.
  return !text.empty() && text.front() == '-' ? "./" + text : text;
}

std::optional<UserIds> copy_owner(const std::optional<UserIds>& fetch_user) {
  // A process that is not root cannot switch ids, so it works as itself.
  if (::geteuid() != 0) return std::nullopt;
  return fetch_user;
}

bool root_without_user(const std::optional<UserIds>& user) { return ::geteuid() == 0 && (!user || user->uid == 0); }

constexpr std::string_view kHarvestScratchStart = "retort-harvest-";

std::string harvest_scratch_prefix() { return std::string(kHarvestScratchStart) + own_process_mark(); }

namespace {

// Whether `name` is a harvest directory of a program that has ended.
bool dead_harvest_name(std::string_view name) {
  // `value_or(false)`: a mark whose state cannot be told counts as a live program, and its
  // directory is kept.
  return name.starts_with(kHarvestScratchStart) &&
         marked_process_ended(name.substr(kHarvestScratchStart.size())).value_or(false);
}

}  // namespace

std::vector<fs::path> remove_dead_harvest_scratch(const fs::path& dir, size_t max_entries) {
  std::vector<fs::path> removed;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return removed;
  auto names = names_in(fd.get(), max_entries);
  if (!names) return removed;
  for (const auto& name : *names) {
    if (!dead_harvest_name(name)) continue;
    struct stat st;
    // Only a real directory, not a link to one, whose permission bits are exactly 0700, as scratch
    // directories are made.
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        (st.st_mode & 07777) != 0700)
      continue;
    // Its owner is the user the harvest worked for, or the program itself. The
    // contents go with the owner's ids; the directory, which may stand where
    // the owner cannot write, then with the program's, and only once empty.
    std::optional<UserIds> owner;
    if (st.st_uid != ::geteuid()) owner = UserIds{st.st_uid, st.st_gid, {}};
    auto emptied = run_with_user_ids(owner, [&]() -> Result<void> {
      UniqueFd scratch(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!scratch) return fail(last_os_error());
      return for_each_name(scratch.get(), [&](const char* entry) { return remove_tree_at(scratch.get(), entry); });
    });
    // The directory is unlinked with the program's ids, and only when emptying it succeeded.
    if (emptied && ::unlinkat(fd.get(), name.c_str(), AT_REMOVEDIR) == 0) removed.push_back(dir / name);
  }
  return removed;
}

awaitable<Result<HarvestScratch>> HarvestScratch::create(std::optional<UserIds> owner) {
  // Without root the chown below could not succeed, so no owner is kept.
  if (::geteuid() != 0) owner.reset();
  auto job = [owner]() -> Result<std::shared_ptr<TempDir>> {
    auto made = TempDir::create(harvest_scratch_prefix());
    if (!made) return fail(std::move(made).error());
    auto dir = std::make_shared<TempDir>(std::move(*made));
    if (owner && ::chown(dir->path().c_str(), owner->uid, owner->gid) != 0) return fail(last_os_error());
    return dir;
  };
  auto blocking = spawn_blocking(std::move(job));
  auto dir = co_await std::move(blocking);
  if (!dir) co_return fail(std::move(dir).error());
  co_return HarvestScratch(std::move(*dir), std::move(owner));
}

awaitable<void> HarvestScratch::remove(HarvestScratch scratch) {
  // The contents go with the owner's ids; the directory, which this program
  // made in a place the owner may not write, with its own when the owner
  // could not remove it.
  auto job = [dir = std::move(scratch.dir_), owner = scratch.owner_]() mutable {
    (void)run_with_user_ids(owner, [&] { return remove_tree(dir->path()); });
    // The `TempDir` is released here, on the blocking thread, after its contents are gone.
    dir.reset();
  };
  auto blocking = spawn_blocking(std::move(job));
  co_await std::move(blocking);
}

}  // namespace retort
