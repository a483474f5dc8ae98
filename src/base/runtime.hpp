// The asynchronous runtime: one multi-thread Asio scheduler with C++20 coroutines.
//
// Error travel: library coroutines return `Result` values; Asio operations are
// awaited with `asio::experimental::as_tuple(asio::use_awaitable)` so an error code never becomes
// an exception. An exception that escapes a spawned task ends that task only
// (`spawn` reports it on standard error); one that escapes the main task reaches
// `Runtime::block_on`, and `main` turns it into exit code 101.
//
// Blocking work (standard-input reads and other calls that may never return) runs
// on detached threads through `spawn_blocking`, so an abandoned read cannot hold
// the process open once `main` returns.
#pragma once

// Only the Asio headers used here: all of <asio.hpp> would be parsed by every
// file that includes this one. Files name the sockets, timers and operators
// they use themselves.
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/execution/context_as.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace retort {

using asio::awaitable;
using Executor = asio::any_io_executor;

// A multi-producer queue between tasks (and threads). Capacity bounds the number
// of values buffered; `try_send` offers without waiting, `async_send` waits for room.
template <typename T>
using Channel = asio::experimental::concurrent_channel<void(asio::error_code, T)>;

inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

class Runtime {
 public:
  // `worker_threads` == 0 picks two: the threads started here, besides any
  // that `run_to_end` lends.
  explicit Runtime(unsigned worker_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }

  // Runs `task` to completion, blocking the calling thread; rethrows what escapes it.
  // The result is handed over by the worker that ends the task: Asio's
  // use_future would deliver it through the system executor, whose first use
  // starts a pool of two threads per processor in every process.
  template <typename T>
  T block_on(awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto fut = promise->get_future();
    start(std::move(task), std::move(promise), false);
    return fut.get();
  }

  // Like `block_on`, but the calling thread is one of the scheduler's threads
  // while `task` runs, and the scheduler stops when it ends: for a program's one
  // main task, whose thread would otherwise only wait (a thread fewer to make
  // at every start).
  template <typename T>
  T run_to_end(awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto fut = promise->get_future();
    start(std::move(task), std::move(promise), true);
    io_.run();
    shutdown();
    return fut.get();
  }

  // Stops the scheduler and joins its worker threads; spawned tasks are abandoned.
  void shutdown();

 private:
  template <typename T>
  void start(awaitable<T> task, std::shared_ptr<std::promise<T>> promise, bool stop_when_done) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(io_, std::move(task), [this, promise, stop_when_done](std::exception_ptr e) {
        if (e) promise->set_exception(e);
        else promise->set_value();
        if (stop_when_done) io_.stop();
      });
    } else {
      asio::co_spawn(io_, std::move(task), [this, promise, stop_when_done](std::exception_ptr e, T value) {
        if (e) promise->set_exception(e);
        else promise->set_value(std::move(value));
        if (stop_when_done) io_.stop();
      });
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

// Starts `task` on `ex` without waiting for it. An exception that escapes it is
// written on standard error and ends that task only.
void spawn(const Executor& ex, awaitable<void> task, std::string_view name = "task");

// Runs `job` on a detached blocking thread (made on demand, never joined).
void run_detached(std::function<void()> job);

// Like `run_detached`, but the jobs given here run one after another, in the
// order given, on one such thread at a time: for short jobs whose order matters
// or that are not worth a thread each (a record's flush to disk).
void run_detached_in_turn(std::function<void()> job);

// Waits for `d` on the caller's executor.
awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// A one-shot reply: the sender delivers at most one value; a sender released
// without sending makes the receiver see "no value". Either side may live on any
// thread. The sender never owns anything of the scheduler: delivering posts the
// waiting task's completion to its executor through the scheduler's `PostGate`,
// so it may outlive the runtime the receiver ran on. A delivery that comes after
// that runtime has begun to go is dropped, and the waiting task with it.
namespace detail {

// Keeps `object` alive, and reachable, until the process ends.
void keep_until_exit(std::shared_ptr<void> object);

// Lets threads outside a scheduler post into it only while it lives: the
// scheduler's destruction first closes the gate, waiting for posts under way.
class PostGate {
 public:
  // Runs `post` unless the gate is closed; false when it is.
  template <typename F>
  bool pass(F&& post) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      ++in_flight_;
    }
    std::forward<F>(post)();
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    idle_.notify_all();
    return true;
  }
  void close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    idle_.wait(lock, [&] { return in_flight_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  unsigned in_flight_ = 0;
  bool closed_ = false;
};

// The gate of one execution context, closed when the context shuts down (before
// its scheduler is destroyed, since services shut down newest first).
class PostGateService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit PostGateService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  const std::shared_ptr<PostGate>& gate() const { return gate_; }

 private:
  void shutdown() override { gate_->close(); }
  std::shared_ptr<PostGate> gate_ = std::make_shared<PostGate>();
};

template <typename T>
struct OneShotWaiter {
  virtual ~OneShotWaiter() = default;
  virtual void complete(std::optional<T> value) = 0;
};

template <typename T, typename Handler>
struct OneShotWaiterImpl final : OneShotWaiter<T> {
  // Called on the receiver's thread, while its runtime lives.
  explicit OneShotWaiterImpl(Handler h) : handler(std::move(h)) {
    auto ex = asio::get_associated_executor(handler);
    auto& ctx = asio::query(ex, asio::execution::context_as<asio::execution_context&>);
    gate = asio::use_service<PostGateService>(ctx).gate();
  }
  void complete(std::optional<T> value) override {
    auto ex = asio::get_associated_executor(handler);
    auto resume = [h = std::move(handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); };
    if (gate->pass([&] { asio::post(ex, std::move(resume)); })) return;
    // The runtime is going: the waiting task's frame refers to it, so it may be
    // neither resumed nor destroyed here. It is kept until the process ends.
    keep_until_exit(std::make_shared<decltype(resume)>(std::move(resume)));
  }
  Handler handler;
  std::shared_ptr<PostGate> gate;
};

template <typename T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_done = false;    // sent, or released without sending
  bool receiver_gone = false;
  std::unique_ptr<OneShotWaiter<T>> waiter;

  // Hands `value` (or "no value") to a waiting receiver, or keeps it for one to come.
  void finish(std::optional<T> v) {
    std::unique_ptr<OneShotWaiter<T>> w;
    {
      std::lock_guard lock(mu);
      if (sender_done) return;
      sender_done = true;
      if (waiter) {
        w = std::move(waiter);
      } else {
        value = std::move(v);
        return;
      }
    }
    w->complete(std::move(v));
  }
};

}  // namespace detail

template <typename T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  OneShotSender(OneShotSender&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      abandon();
      st_ = std::exchange(o.st_, nullptr);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { abandon(); }

  // Delivers `value`; false when the receiver is gone or a value was sent already.
  bool send(T value) {
    if (!st_) return false;
    auto st = std::exchange(st_, nullptr);
    {
      std::lock_guard lock(st->mu);
      if (st->receiver_gone) {
        st->sender_done = true;
        return false;
      }
    }
    st->finish(std::move(value));
    return true;
  }

 private:
  void abandon() {
    if (st_) std::exchange(st_, nullptr)->finish(std::nullopt);
  }
  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <typename T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->receiver_gone = true;
  }

  // The sent value, or nullopt when the sender was released without sending.
  // Call it once.
  awaitable<std::optional<T>> receive() {
    // A named local, not a temporary in the co_await (docs/STYLE.md, "Coroutines
    // under g++ 12"): destroyed twice, it would drop a reference never taken.
    auto op = asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
        [st = st_](auto handler) {
          using Handler = decltype(handler);
          std::unique_lock lock(st->mu);
          if (!st->sender_done) {
            st->waiter = std::make_unique<detail::OneShotWaiterImpl<T, Handler>>(std::move(handler));
            return;
          }
          std::optional<T> v = std::move(st->value);
          lock.unlock();
          detail::OneShotWaiterImpl<T, Handler>(std::move(handler)).complete(std::move(v));
        },
        asio::use_awaitable);
    co_return co_await std::move(op);
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> st_;
};

// The receiver resumes on the executor of the task that awaits it.
template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

// Runs `f` on a detached blocking thread (made on demand, never joined) and
// resumes the caller on its own executor with the result; an exception thrown
// by `f` is rethrown in the caller.
template <typename F>
auto spawn_blocking(F f) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Slot = std::pair<std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>, std::exception_ptr>;
  auto [tx, rx] = oneshot<Slot>();
  run_detached([f = std::move(f), tx = std::make_shared<OneShotSender<Slot>>(std::move(tx))]() mutable {
    Slot slot;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        slot.first.emplace(true);
      } else {
        slot.first.emplace(f());
      }
    } catch (...) {
      slot.second = std::current_exception();
    }
    tx->send(std::move(slot));
  });
  auto slot = co_await rx.receive();
  if (!slot) throw std::runtime_error("blocking job ended without a result");
  if (slot->second) std::rethrow_exception(slot->second);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot->first);
}

}  // namespace retort
