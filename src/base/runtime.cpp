#include "base/runtime.hpp"

#include <fmt/format.h>

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/std_streams.hpp"

namespace retort {

Runtime::Runtime(unsigned worker_threads) : work_(asio::make_work_guard(io_)) {
  // The workers mostly wait on descriptors and blocking jobs get threads of their
  // own, so two suffice: one stuck handler does not stop the rest. Each one more
  // is paid at the start of every command (a stack, an allocator arena, page
  // faults), which is most of what a short run costs.
  if (worker_threads == 0) worker_threads = 2;
  workers_.reserve(worker_threads);
  for (unsigned i = 0; i < worker_threads; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

void spawn(const Executor& ex, awaitable<void> task, std::string_view name) {
  asio::co_spawn(ex, std::move(task), [name = std::string(name)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      print_stderr_line(fmt::format("[retort-core] {} failed: {}", name, ex.what()));
    } catch (...) {
      print_stderr_line(fmt::format("[retort-core] {} failed", name));
    }
  });
}

namespace {

// Detached threads that take blocking jobs. Idle threads wait for the next job;
// a new thread is made only when none is idle. The pool is never destroyed, so a
// thread still blocked when the process exits touches no destroyed state.
class BlockingPool {
 public:
  void submit(std::function<void()> job) {
    std::unique_lock lock(mu_);
    const std::uint64_t id = next_id_++;
    jobs_.emplace_back(id, std::move(job));
    // Each idle thread takes one pending job; a job beyond them gets a new thread,
    // so a job that blocks forever never holds up another.
    if (jobs_.size() <= idle_) {
      cv_.notify_one();
      return;
    }
    lock.unlock();
    try {
      std::thread([this] { serve(); }).detach();
    } catch (const std::system_error& e) {
      // No thread could be made (a process limit): the job is taken back unless
      // a thread took it meanwhile, so that none runs it once its caller, told
      // of the failure, has gone on and freed what it refers to.
      lock.lock();
      auto queued = std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& j) { return j.first == id; });
      if (queued == jobs_.end()) return;
      jobs_.erase(queued);
      throw std::system_error(e.code(), "start a thread for blocking work");
    }
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (jobs_.empty()) {
        ++idle_;
        cv_.wait(lock);
        --idle_;
      }
      auto job = std::move(jobs_.front().second);
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> jobs_;
  std::uint64_t next_id_ = 0;
  unsigned idle_ = 0;
};

BlockingPool& blocking_pool() {
  static BlockingPool& pool = *std::make_unique<BlockingPool>().release();
  return pool;
}

}  // namespace

void run_detached(std::function<void()> job) { blocking_pool().submit(std::move(job)); }

void run_detached_in_turn(std::function<void()> job) {
  // Never destroyed, like the pool: a drain may still run as the process ends.
  struct Turns {
    std::mutex mu;
    std::deque<std::function<void()>> jobs;
    bool draining = false;
  };
  static Turns& turns = *std::make_unique<Turns>().release();
  {
    std::lock_guard lock(turns.mu);
    turns.jobs.push_back(std::move(job));
    if (turns.draining) return;
    turns.draining = true;
  }
  auto drain = [] {
    std::unique_lock lock(turns.mu);
    while (!turns.jobs.empty()) {
      auto next = std::move(turns.jobs.front());
      turns.jobs.pop_front();
      lock.unlock();
      next();
      lock.lock();
    }
    turns.draining = false;
  };
  try {
    run_detached(drain);
  } catch (const std::system_error&) {
    // No thread for the drain: the job just queued, the only one, goes back.
    std::lock_guard lock(turns.mu);
    turns.jobs.clear();
    turns.draining = false;
    throw;
  }
}

void detail::keep_until_exit(std::shared_ptr<void> object) {
  static std::mutex& mu = *std::make_unique<std::mutex>().release();
  static auto& kept = *std::make_unique<std::vector<std::shared_ptr<void>>>().release();
  std::lock_guard lock(mu);
  kept.push_back(std::move(object));
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_tuple);
}

}  // namespace retort
