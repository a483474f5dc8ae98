// `within` and `on_one_strand` on the runtime's several threads: the side that
// loses a race is cancelled while the other side's thread may be anywhere, and
// two sides may finish at the same instant; the thread sanitizer build watches
// over many rounds.
#include "base/task.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <variant>

#include "test_runtime.hpp"

namespace retort {
namespace {

using namespace std::chrono_literals;

// Waits for a connection that never comes; `unwound` is set when its frame goes.
awaitable<int> accept_forever(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<bool> unwound) {
  struct OnUnwind {
    std::shared_ptr<bool> flag;
    ~OnUnwind() { *flag = true; }
  } on_unwind{std::move(unwound)};
  auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
  co_return ec ? -1 : 1;
}

awaitable<int> answer_now() { co_return 42; }

awaitable<int> answer_after(std::chrono::steady_clock::duration d) {
  co_await sleep_for(d);
  co_return 42;
}

TEST(Within, TheFirstToFinishWinsAndTheLoserUnwinds) {
  auto& rt = testing::test_runtime();
  asio::ip::tcp::acceptor acceptor(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
  for (int round = 0; round < 200; ++round) {
    auto unwound = std::make_shared<bool>(false);
    auto timed_out = rt.block_on(within(std::chrono::milliseconds(round % 3), accept_forever(acceptor, unwound)));
    ASSERT_FALSE(timed_out) << "round " << round;
    EXPECT_TRUE(*unwound) << "round " << round;

    auto answered = rt.block_on(within(10s, answer_now()));
    ASSERT_TRUE(answered) << "round " << round;
    EXPECT_EQ(*answered, 42);

    // Both sides due at once: whichever wins, the other is cancelled as it finishes.
    auto tied = rt.block_on(within(1ms, answer_after(1ms)));
    if (tied) {
      EXPECT_EQ(*tied, 42);
    }
  }
}

// Due at `due`, then touches `shared`, which the other side of its group
// touches too: unguarded, so two sides that ran at once would be a data race.
awaitable<int> touch_when_due(std::chrono::steady_clock::time_point due, int& shared) {
  asio::steady_timer timer(co_await asio::this_coro::executor, due);
  co_await timer.async_wait(use_tuple);
  co_return ++shared;
}

TEST(OnOneStrand, SidesOfAGroupDueAtOnceNeverRunAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  auto& rt = testing::test_runtime();
  for (int round = 0; round < 300; ++round) {
    int shared = 0;
    auto due = std::chrono::steady_clock::now() + 1ms;
    auto [first, second] = rt.block_on(on_one_strand(touch_when_due(due, shared) && touch_when_due(due, shared)));
    EXPECT_EQ(first + second, 3) << "round " << round;

    shared = 0;
    due = std::chrono::steady_clock::now() + 1ms;
    auto winner = rt.block_on(on_one_strand(touch_when_due(due, shared) || touch_when_due(due, shared)));
    EXPECT_EQ(std::visit([](int n) { return n; }, winner), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace retort
