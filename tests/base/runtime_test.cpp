#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/channels.hpp"

namespace retort {
namespace {

TEST(Runtime, OneShotDeliversValueOrSaysDropped) {
  Runtime rt(2);
  auto got = rt.block_on([]() -> awaitable<std::pair<std::optional<int>, std::optional<int>>> {
    auto [tx1, rx1] = oneshot<int>();
    std::thread([tx = std::move(tx1)]() mutable { tx.send(42); }).join();
    auto [tx2, rx2] = oneshot<int>();
    { auto dropped = std::move(tx2); }
    co_return std::pair{co_await rx1.receive(), co_await rx2.receive()};
  }());
  EXPECT_EQ(got.first, 42);
  EXPECT_EQ(got.second, std::nullopt);
}

// A reply sent after the runtime its receiver waited on is gone touches nothing
// of that runtime (the sanitizer builds check this).
TEST(Runtime, OneShotSenderMayOutliveTheRuntime) {
  std::optional<OneShotSender<int>> late;
  {
    Runtime rt(2);
    auto [tx, rx] = oneshot<int>();
    late.emplace(std::move(tx));
    std::promise<void> waiting;
    spawn(rt.executor(), [](OneShotReceiver<int> rx, std::promise<void>& waiting) -> awaitable<void> {
      waiting.set_value();
      co_await rx.receive();
    }(std::move(rx), waiting));
    waiting.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::thread([&] { late->send(7); }).join();
}

TEST(Runtime, BoundedChannelRefusesWhenFull) {
  Runtime rt(2);
  auto sent = rt.block_on([]() -> awaitable<std::vector<bool>> {
    Channel<int> ch(co_await asio::this_coro::executor, 2);
    std::vector<bool> r;
    for (int i = 0; i < 3; ++i) r.push_back(ch.try_send(asio::error_code{}, i));
    co_return r;
  }());
  EXPECT_EQ(sent, (std::vector<bool>{true, true, false}));
}

// The supervisors' select: a queue that always holds values must not starve
// another, and nothing is lost or reordered within a queue.
TEST(Runtime, FairSelectServesEveryQueueInOrder) {
  Runtime rt(2);
  using Message = std::variant<int, std::string>;
  auto taken = rt.block_on([]() -> awaitable<std::vector<Message>> {
    auto ex = co_await asio::this_coro::executor;
    auto bell = std::make_shared<Bell>(ex);
    BellQueue<int> numbers(ex, 64, bell);
    BellQueue<std::string> words(ex, 64, bell);
    for (int i = 0; i < 64; ++i) {
      co_await numbers.send(i);
      co_await words.send(std::to_string(i));
    }
    std::minstd_rand rng(1);
    std::vector<Message> out;
    while (auto msg = try_receive_fair<Message>(rng, numbers, words)) out.push_back(std::move(*msg));
    co_return out;
  }());
  ASSERT_EQ(taken.size(), 128u);
  // Within the first half both queues have had turns.
  int words_early = 0;
  for (size_t i = 0; i < 64; ++i) words_early += taken[i].index();
  EXPECT_GT(words_early, 8);
  EXPECT_LT(words_early, 56);
  int next_number = 0, next_word = 0;
  for (const auto& m : taken) {
    if (m.index() == 0) EXPECT_EQ(std::get<0>(m), next_number++);
    else EXPECT_EQ(std::get<1>(m), std::to_string(next_word++));
  }
}

TEST(Runtime, BlockingJobsDoNotHoldEachOtherUp) {
  Runtime rt(2);
  std::atomic<bool> release{false};
  // One job blocks until the other has run: with a single blocking thread
  // serving both, this would never finish.
  auto blocked = [&]() -> awaitable<void> {
    co_await spawn_blocking([&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  };
  auto other = [&]() -> awaitable<void> {
    int v = co_await spawn_blocking([] { return 7; });
    EXPECT_EQ(v, 7);
    release = true;
  };
  rt.block_on([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await (blocked() && other());
  }());
}

TEST(Runtime, ExceptionInMainTaskReachesBlockOnAndRunToEnd) {
  auto boom = []() -> awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  Runtime rt(1);
  EXPECT_THROW(rt.block_on(boom()), std::runtime_error);
  Runtime main_rt(1);
  EXPECT_THROW(main_rt.run_to_end(boom()), std::runtime_error);
}

// The scheduler stops with the main task: work it left spawned is abandoned,
// not waited for.
TEST(Runtime, RunToEndEndsWithTheMainTask) {
  Runtime rt(1);
  int got = rt.run_to_end([]() -> awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    spawn(ex, sleep_for(std::chrono::hours(1)), "left behind");
    co_return 7;
  }());
  EXPECT_EQ(got, 7);
}

// Jobs given in turn run in the order given and never two at once, even when
// one blocks for a while and the others are given meanwhile.
TEST(Runtime, JobsInTurnRunOneAfterAnotherInOrder) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  constexpr int kJobs = 50;
  for (int i = 0; i < kJobs; ++i) {
    run_detached_in_turn([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      running.fetch_sub(1);
      std::lock_guard lock(mu);
      order.push_back(i);
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return order.size() == kJobs; }));
  EXPECT_FALSE(overlapped);
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
}  // namespace retort
