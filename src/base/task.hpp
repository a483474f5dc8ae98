// Tasks that can be stopped from outside, and time limits around awaited
// operations.
//
// Threading: a `TaskHandle` may be aborted from any task; `within` and
// `on_one_strand` may be awaited from any task.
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

// Awaits `op` on a strand of its own. Every `a && b` and `a || b` of Asio's
// awaitable operators goes through here: the operators start each side as a
// task of the awaiting frame's executor, and on the runtime's threads two sides
// that finish at once would otherwise both touch the group's state (the
// awaiting frame's cancellation slot, the loser's cancellation) from two
// threads. On one strand they finish one after the other.
template <typename T>
awaitable<T> on_one_strand(awaitable<T> op) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto spawned = asio::co_spawn(strand, std::move(op), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

// The result of `op`, or nullopt when `limit` passed first; `op` is then
// cancelled where it stands (its frame unwinds, running its destructors).
template <typename T>
awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit, awaitable<T> op) {
  auto race = on_one_strand(detail::race_with_timer(limit, std::move(op)));
  co_return co_await std::move(race);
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
