#include "vm/harvest_child.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>

#include "base/process_tree.hpp"
#include "base/utf8.hpp"

namespace retort {
namespace fs = std::filesystem;
using std::chrono::steady_clock;

void HarvestStop::request(std::string reason) {
  std::lock_guard lock(mutex_);
  if (!reason_) reason_ = std::move(reason);
  if (running_) running_->signal(SIGKILL);
}

std::optional<std::string> HarvestStop::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

namespace {

// Reads what `fd` has into `to`, keeping at most `kMaxChildOutput` bytes of
// it; false once it has ended.
bool read_capped(int fd, std::string& to) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  size_t room = kMaxChildOutput - std::min(kMaxChildOutput, to.size());
  to.append(buf, std::min(room, static_cast<size_t>(n)));
  return true;
}

// Reads both pipes until each has ended; false when `deadline` came first.
bool read_until(UniqueFd& out, UniqueFd& err, ChildRun& run, steady_clock::time_point deadline) {
  UniqueFd* fds[2] = {&out, &err};
  std::string* sinks[2] = {&run.out, &run.err};
  for (;;) {
    if (!out && !err) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return false;
    // A closed one is -1, which poll leaves out.
    pollfd polled[2] = {{out ? out.get() : -1, POLLIN, 0}, {err ? err.get() : -1, POLLIN, 0}};
    if (::poll(polled, 2, static_cast<int>(std::min<long long>(left, INT_MAX))) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      if (!read_capped(polled[i].fd, *sinks[i])) fds[i]->reset();
    }
  }
}

// Kills what is left of `tree` until nothing is, for a few seconds at most.
void end_tree(const ProcessTree& tree) {
  const auto deadline = steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    tree.signal(SIGKILL);
    tree.reap_orphans();
    if (tree.members().empty() || steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string next_tree_name() {
  static std::atomic<unsigned> counter{0};
  return fmt::format("retort-harvest-{}-{}", ::getpid(), ++counter);
}

}  // namespace

// The blocking side of `run_harvest_child`, a friend of `HarvestStop`.
class HarvestChildRun {
 public:
  static Result<ChildRun> run(Command cmd, std::chrono::milliseconds limit, HarvestStop& stop) {
    auto tree = std::make_shared<ProcessTree>(ProcessTree::hold(next_tree_name()));
    cmd.out = Stdio::Pipe;
    cmd.err = Stdio::Pipe;
    if (cmd.in == Stdio::Inherit) cmd.in = Stdio::Null;
    tree->place(cmd);
    ChildRun run;
    Child child;
    {
      // A stop from now on finds the tree to kill; one before finds nothing started.
      std::lock_guard lock(stop.mutex_);
      if (stop.reason_) {
        run.stopped = true;
        return run;
      }
      auto spawned = spawn_process(cmd);
      if (!spawned) return fail(std::move(spawned).error());
      child = std::move(*spawned);
      tree->set_root(child.pid());
      stop.running_ = tree;
    }
    UniqueFd out = std::move(child.stdout_pipe());
    UniqueFd err = std::move(child.stderr_pipe());
    if (!read_until(out, err, run, steady_clock::now() + limit)) {
      run.timed_out = true;
      tree->signal(SIGKILL);
      // Dead, the tree holds its ends of the pipes no more.
      (void)read_until(out, err, run, steady_clock::now() + std::chrono::seconds(5));
    }
    out.reset();
    err.reset();
    auto status = child.wait_blocking();
    end_tree(*tree);
    {
      std::lock_guard lock(stop.mutex_);
      stop.running_.reset();
      run.stopped = stop.reason_.has_value();
    }
    if (!status) return fail(std::move(status).error());
    run.status = *status;
    return run;
  }
};

awaitable<Result<ChildRun>> run_harvest_child(Command cmd, std::chrono::milliseconds limit,
                                              std::shared_ptr<HarvestStop> stop) {
  auto job = [cmd = std::move(cmd), limit, stop = std::move(stop)] { return HarvestChildRun::run(cmd, limit, *stop); };
  auto blocking = spawn_blocking(std::move(job));
  co_return co_await std::move(blocking);
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

std::string operand_text(const fs::path& path) {
  std::string text = utf8_lossy(path.native());
  return !text.empty() && text.front() == '-' ? "./" + text : text;
}

std::optional<UserIds> copy_owner(const std::optional<UserIds>& fetch_user) {
  if (::geteuid() != 0) return std::nullopt;
  return fetch_user;
}

bool root_without_user(const std::optional<UserIds>& user) { return ::geteuid() == 0 && (!user || user->uid == 0); }

awaitable<Result<HarvestScratch>> HarvestScratch::create(std::optional<UserIds> owner) {
  if (::geteuid() != 0) owner.reset();
  auto job = [owner]() -> Result<std::shared_ptr<TempDir>> {
    auto made = TempDir::create(".tmp");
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
    dir.reset();
  };
  auto blocking = spawn_blocking(std::move(job));
  co_await std::move(blocking);
}

}  // namespace retort
