#include "base/bounded_run.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <memory>
#include <mutex>

#include "base/process_tree.hpp"
#include "base/std_streams.hpp"
#include "base/task.hpp"

namespace retort {

namespace {

// Reads `fd` to its end, handing each piece to `take`.
awaitable<Result<void>> read_pieces(UniqueFd fd, std::function<void(std::string_view)> take) {
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd.release());
  char buf[65536];
  for (;;) {
    auto [ec, n] = co_await sd.async_read_some(asio::buffer(buf), use_tuple);
    if (n > 0) take(std::string_view(buf, n));
    if (ec == asio::error::eof) co_return Result<void>{};
    if (ec) co_return fail(os_error(ec));
  }
}

// The time bound and the cut-off of one command. Either may come on any
// thread, also after the command's task has gone on: they reach the tree only
// while the task has not yet let it go.
struct Watchdog {
  std::mutex mutex;
  const ProcessTree* tree = nullptr;
  std::atomic<bool> fired{false};
  std::atomic<bool> stopped{false};

  void fire(std::atomic<bool>& why) {
    std::lock_guard lock(mutex);
    if (!tree) return;
    why = true;
    tree->signal(SIGKILL);
  }
  void release() {
    std::lock_guard lock(mutex);
    tree = nullptr;
  }
};

awaitable<Result<ExitStatus>> wait_then_end(Child& child, ProcessTree& tree) {
  auto status = co_await child.wait();
  // Whatever it started goes with it, and their ends of its pipes with them.
  if (!co_await tree.end()) print_stderr_line("[bounded] some processes of a command outlived SIGKILL");
  co_return status;
}

}  // namespace

awaitable<Result<BoundedOutput>> run_bounded(Command cmd, std::string tree_name, OutputBounds bounds,
                                             OutputSink sink) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  BoundedOutput result;
  if (bounds.cut_off && bounds.cut_off->is_cut()) {
    result.stopped = true;
    co_return result;
  }
  ProcessTree tree = ProcessTree::hold(tree_name);
  cmd.out = Stdio::Pipe;
  cmd.err = Stdio::Pipe;
  if (cmd.in == Stdio::Inherit) cmd.in = Stdio::Null;
  // The tree's death watch ends the command's process group and session should
  // the program die: the command leads a group of its own, so that what it
  // starts (a push's receive-pack and its hooks) dies with the program.
  cmd.new_process_group = true;
  const bool memory_in_cgroup = bounds.max_memory && tree.bound_memory(*bounds.max_memory);
  tree.place(cmd);
  if (bounds.max_memory && !memory_in_cgroup) {
    const rlim_t bytes = *bounds.max_memory;
    cmd.pre_exec = [bytes, then = std::move(cmd.pre_exec)]() {
      const struct rlimit limit = {bytes, bytes};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) return errno;
      return then ? then() : 0;
    };
  }
  auto spawned = spawn_process(cmd);
  if (!spawned) co_return fail(std::move(spawned).error());
  Child child = std::move(*spawned);
  tree.set_root(child.pid());

  auto watchdog = std::make_shared<Watchdog>();
  watchdog->tree = &tree;
  auto timer = std::make_shared<asio::steady_timer>(ex, bounds.time);
  timer->async_wait([watchdog, timer](const asio::error_code& ec) {
    if (!ec) watchdog->fire(watchdog->fired);
  });
  auto registered = CutOff::on_cut(bounds.cut_off, [watchdog] { watchdog->fire(watchdog->stopped); });
  size_t read_bytes = 0;
  auto take_out = [&](std::string_view piece) {
    if (result.cut) return;
    read_bytes += piece.size();
    if (read_bytes > bounds.max_output) {
      result.cut = true;
      tree.signal(SIGKILL);
      return;
    }
    if (sink) {
      sink(piece);
    } else {
      result.out.append(piece);
    }
  };
  auto take_err = [&](std::string_view piece) {
    result.err.append(piece.substr(0, kMaxKeptStderr - std::min(kMaxKeptStderr, result.err.size())));
  };
  // On one strand, the pieces, the signal of a cut and the end of the tree
  // never meet on two threads.
  auto all = on_one_strand(read_pieces(std::move(child.stdout_pipe()), take_out) &&
                           read_pieces(std::move(child.stderr_pipe()), take_err) && wait_then_end(child, tree));
  auto [out, err, status] = co_await std::move(all);
  watchdog->release();
  timer->cancel();
  result.timed_out = watchdog->fired;
  result.stopped = watchdog->stopped;
  result.out_of_memory = memory_in_cgroup && tree.out_of_memory();
  if (!status) co_return fail(std::move(status).error());
  if (!out) co_return fail(std::move(out).error());
  if (!err) co_return fail(std::move(err).error());
  result.status = *status;
  co_return result;
}

}  // namespace retort
