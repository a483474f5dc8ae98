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

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <exception>
#include <functional>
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
  // `worker_threads` == 0 picks one per processor.
  explicit Runtime(unsigned worker_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }

  // Runs `task` to completion, blocking the calling thread; rethrows what escapes it.
  template <typename T>
  T block_on(awaitable<T> task) {
    auto fut = asio::co_spawn(io_, std::move(task), asio::use_future);
    return fut.get();
  }

  // Stops the scheduler and joins its worker threads; spawned tasks are abandoned.
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

// Starts `task` on `ex` without waiting for it. An exception that escapes it is
// written on standard error and ends that task only.
void spawn(const Executor& ex, awaitable<void> task, std::string_view name = "task");

// Runs `job` on a detached blocking thread (the thread is made on demand and
// never joined) and resumes the caller on its own executor with the result.
void run_detached(std::function<void()> job);

template <typename F>
auto spawn_blocking(F f) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  auto result = std::make_shared<std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>>();
  auto eptr = std::make_shared<std::exception_ptr>();
  auto done = std::make_shared<Channel<bool>>(ex, 1);
  // The job holds the channel weakly: when the waiting task (and perhaps the
  // whole runtime) is gone before the job ends, the job must not be the one that
  // destroys a channel whose scheduler no longer exists.
  std::weak_ptr<Channel<bool>> done_weak = done;
  run_detached([f = std::move(f), result, eptr, done_weak]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        result->emplace(true);
      } else {
        result->emplace(f());
      }
    } catch (...) {
      *eptr = std::current_exception();
    }
    if (auto done = done_weak.lock()) done->try_send(asio::error_code{}, true);
  });
  co_await done->async_receive(use_tuple);
  if (*eptr) std::rethrow_exception(*eptr);
  if constexpr (!std::is_void_v<R>) co_return std::move(**result);
}

// Waits for `d` on the caller's executor.
awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// A one-shot reply: the sender delivers at most one value; a sender released
// without sending makes the receiver see "no value". Either side may live on any
// thread; the receiver awaits on the executor it was made with.
//
// Note that closing an Asio channel discards what it buffers, so a channel is
// closed only when nothing was sent.
template <typename T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {}
  OneShotSender(OneShotSender&& o) noexcept : ch_(std::exchange(o.ch_, nullptr)) {}
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      abandon();
      ch_ = std::exchange(o.ch_, nullptr);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { abandon(); }

  // Delivers `value`; false when the receiver is gone or a value was sent already.
  bool send(T value) {
    if (!ch_) return false;
    bool ok = ch_->try_send(asio::error_code{}, std::move(value));
    ch_.reset();
    return ok;
  }

 private:
  void abandon() {
    if (ch_) std::exchange(ch_, nullptr)->close();
  }
  std::shared_ptr<Channel<T>> ch_;
};

template <typename T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {}

  // The sent value, or nullopt when the sender was released without sending.
  awaitable<std::optional<T>> receive() {
    auto [ec, value] = co_await ch_->async_receive(use_tuple);
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot(const Executor& ex) {
  auto ch = std::make_shared<Channel<T>>(ex, 1);
  return {OneShotSender<T>(ch), OneShotReceiver<T>(ch)};
}

}  // namespace retort
