// Time limits around awaited operations.
#pragma once

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <optional>
#include <utility>

#include "base/runtime.hpp"

namespace retort {

// The result of `op`, or nullopt when `limit` passed first; `op` is then
// cancelled where it stands (its frame unwinds, running its destructors).
template <typename T>
awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit, awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Named locals: g++ 12 may destroy temporaries of a co_await expression twice.
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto race = std::move(op) || std::move(expiry);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

}  // namespace retort
