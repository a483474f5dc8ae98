// Tasks that can be stopped from outside, and time limits around awaited
// operations.
//
// Threading: a `TaskHandle` may be aborted from any task; `within` may be
// awaited from any task and runs the race on a strand of its own.
#pragma once

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/runtime.hpp"

namespace retort {

namespace detail {

template <typename T>
awaitable<std::optional<T>> race_with_timer(std::chrono::steady_clock::duration limit, awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Named locals (docs/STYLE.md, "Coroutines under g++ 12").
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto race = std::move(op) || std::move(expiry);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

}  // namespace detail

// The result of `op`, or nullopt when `limit` passed first; `op` is then
// cancelled where it stands (its frame unwinds, running its destructors).
template <typename T>
awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit, awaitable<T> op) {
  // The side that finishes first cancels the other from its own completion, so
  // both sides must run on one strand: on the runtime's several threads the
  // cancellation would otherwise reach the loser while it runs elsewhere.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = detail::race_with_timer(limit, std::move(op));
  co_return co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
}

// A spawned task that can be stopped from outside: it runs on a strand of its
// own, and a stop is a terminal cancellation delivered on that strand.
class TaskHandle {
 public:
  static TaskHandle spawn(const Executor& ex, awaitable<void> task, std::string_view name);

  // Asks the task to stop and waits until it has ended, at most `limit`.
  awaitable<void> abort(std::chrono::steady_clock::duration limit = std::chrono::seconds(5));

 private:
  struct State;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace retort
