// `within` on the runtime's several threads: the side that loses the race is
// cancelled while the other side's thread may be anywhere, which the thread
// sanitizer build watches over many rounds.
#include "base/task.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <memory>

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

}  // namespace
}  // namespace retort
