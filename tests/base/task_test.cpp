// `within` and `on_one_strand` on the runtime's several threads: the side that
// loses a race is cancelled while the other side's thread may be anywhere, and
// two sides may finish at the same instant; the thread sanitizer build watches
// over many rounds.
#include "base/task.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "base/unique_fd.hpp"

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

// One task's rounds of `within` whose operation completes at the limit itself,
// and how far it got: a round whose completion and expiry were both lost never
// ends, and `rounds_done` stops there.
struct DeadlineRaces {
  int rounds = 0;
  std::atomic<int> rounds_done{0};
  std::atomic<int> wrong_answers{0};
};

// Completes at `due` through the reactor: a byte a blocking thread writes into
// a socket at that instant, so that the answer comes from whichever thread
// polls while the limit's timer fires on another.
awaitable<int> answer_by_socket_at(std::chrono::steady_clock::time_point due) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) co_return -1;
  UniqueFd writer(ends[1]);
  asio::posix::stream_descriptor reader(co_await asio::this_coro::executor, ends[0]);
  run_detached([due, w = std::make_shared<UniqueFd>(std::move(writer))] {
    std::this_thread::sleep_until(due);
    (void)::send(w->get(), "x", 1, MSG_NOSIGNAL);
  });
  char byte = 0;
  auto [ec, n] = co_await reader.async_read_some(asio::buffer(&byte, 1), use_tuple);
  co_return ec ? -1 : 42;
}

// Never completes unless cancelled: the other side of a group, as a watch on a
// process that does not end.
awaitable<int> never_unless_cancelled() {
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
  co_await forever.async_wait(use_tuple);
  co_return -1;
}

awaitable<void> race_deadlines(DeadlineRaces& races, int task) {
  using namespace asio::experimental::awaitable_operators;
  for (int round = 0; round < races.rounds; ++round) {
    auto limit = std::chrono::microseconds(200 * (round % 5));
    auto due = std::chrono::steady_clock::now() + limit;
    std::optional<int> got;
    switch ((round + task) % 3) {
      case 0: {
        int touched = 41;
        auto op = touch_when_due(due, touched);
        got = co_await within(limit, std::move(op));
        break;
      }
      case 1: {
        auto op = answer_by_socket_at(due);
        got = co_await within(limit, std::move(op));
        break;
      }
      case 2: {
        // As a launch step is awaited: a time limit inside a group whose other
        // side only ends when cancelled.
        auto answer = answer_by_socket_at(due);
        auto timed = within(limit, std::move(answer));
        auto never = never_unless_cancelled();
        auto group = on_one_strand(std::move(timed) || std::move(never));
        auto outcome = co_await std::move(group);
        if (outcome.index() == 0) got = std::get<0>(outcome);
        break;
      }
    }
    if (got && *got != 42) races.wrong_answers.fetch_add(1);
    races.rounds_done.fetch_add(1);
  }
}

TEST(Within, NeverLosesACompletionThatMeetsItsDeadline) {
  auto& rt = testing::test_runtime();
  constexpr int kTasks = 8;
  std::vector<std::unique_ptr<DeadlineRaces>> races;
  std::vector<std::future<void>> ended;
  for (int task = 0; task < kTasks; ++task) {
    races.push_back(std::make_unique<DeadlineRaces>());
    races.back()->rounds = 1500;
    auto done = std::make_shared<std::promise<void>>();
    ended.push_back(done->get_future());
    asio::co_spawn(rt.executor(), race_deadlines(*races.back(), task), [done](std::exception_ptr) { done->set_value(); });
  }
  // Each round takes a millisecond or so; a round stuck this long lost both its
  // answer and its expiry, and would hang a caller for ever.
  auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool stuck = false;
  for (int task = 0; task < kTasks; ++task) {
    if (ended[task].wait_until(bound) == std::future_status::ready) {
      EXPECT_EQ(races[task]->rounds_done.load(), races[task]->rounds) << "task " << task << " failed";
      EXPECT_EQ(races[task]->wrong_answers.load(), 0) << "task " << task;
      continue;
    }
    stuck = true;
    ADD_FAILURE() << fmt::format("task {} stuck after {} of {} rounds: a completion was lost", task,
                                 races[task]->rounds_done.load(), races[task]->rounds);
  }
  // The stuck tasks refer to their records: leave them to the process's end.
  if (stuck) {
    for (auto& r : races) (void)r.release();
  }
}

}  // namespace
}  // namespace retort
