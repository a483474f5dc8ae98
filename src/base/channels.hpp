// Bounded queues beside the runtime's `Channel`, for the two shapes it does not
// serve alone.
//
// `BellQueue`: one receiving task waits on several queues at once. Each queue
// rings a shared `Bell` when a value arrives; the receiver takes from whichever
// holds one and waits on the bell when none does.
//
// `ThreadQueue`: a dedicated thread serves requests that tasks offer without
// waiting. Senders (copies of one `ThreadQueueSender`, on any thread) never
// block; the one `ThreadQueueReceiver` blocks its thread until a value comes, and
// sees the end once every sender is gone and what was queued has been taken.
// It is not an Asio channel, whose close() would discard what is buffered.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "base/runtime.hpp"

namespace retort {

// Wakes the one receiver of a set of queues; rings that arrive while one is
// pending coalesce into it.
class Bell {
 public:
  explicit Bell(const Executor& ex) : channel_(ex, 1) {}
  void ring() { channel_.try_send(asio::error_code{}, true); }
  awaitable<void> wait() { co_await channel_.async_receive(use_tuple); }

 private:
  Channel<bool> channel_;
};

// A bounded queue whose every send rings the bell of its receiver, so that one
// receiver can wait on several queues at once without taking from any of them.
// Shared through `std::shared_ptr`; every holder may send, only the receiver
// takes. Closing it discards what it holds and fails every send, waiting or later.
template <typename T>
class BellQueue {
 public:
  BellQueue(const Executor& ex, size_t capacity, std::shared_ptr<Bell> bell)
      : channel_(ex, capacity), bell_(std::move(bell)) {}

  // Waits while the queue is full; false once it is closed.
  awaitable<bool> send(T value) {
    asio::error_code none;
    auto [ec] = co_await channel_.async_send(none, std::move(value), use_tuple);
    if (ec) co_return false;
    bell_->ring();
    co_return true;
  }

  std::optional<T> try_receive() {
    std::optional<T> out;
    channel_.try_receive([&](asio::error_code ec, T&& value) {
      if (!ec) out.emplace(std::move(value));
    });
    return out;
  }

  void close() { channel_.close(); }

 private:
  Channel<T> channel_;
  std::shared_ptr<Bell> bell_;
};

// A value from one of `queues` without waiting, as a `Message`: the queues are
// tried in turn from a randomly chosen one, so that a busy queue cannot starve
// the others. Nullopt when all are empty; the caller then waits on their bell.
template <typename Message, typename... Queues>
std::optional<Message> try_receive_fair(std::minstd_rand& rng, Queues&... queues) {
  constexpr std::size_t n = sizeof...(Queues);
  std::size_t first = std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  std::optional<Message> got;
  for (std::size_t i = 0; i < n && !got; ++i) {
    std::size_t turn = (first + i) % n;
    std::size_t at = 0;
    auto try_one = [&](auto& queue) {
      if (at++ != turn) return;
      if (auto value = queue.try_receive()) got.emplace(std::move(*value));
    };
    (try_one(queues), ...);
  }
  return got;
}

namespace detail {

template <typename T>
struct ThreadQueueState {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t capacity = 0;
  bool senders_gone = false;
  bool receiver_gone = false;
};

// Shared by every copy of one sender; its end is the end of all senders.
template <typename T>
struct ThreadQueueSenders {
  explicit ThreadQueueSenders(std::shared_ptr<ThreadQueueState<T>> q) : queue(std::move(q)) {}
  ThreadQueueSenders(const ThreadQueueSenders&) = delete;
  ThreadQueueSenders& operator=(const ThreadQueueSenders&) = delete;
  ~ThreadQueueSenders() {
    {
      std::lock_guard lock(queue->mu);
      queue->senders_gone = true;
    }
    queue->ready.notify_all();
  }
  std::shared_ptr<ThreadQueueState<T>> queue;
};

}  // namespace detail

template <typename T>
class ThreadQueueReceiver;

// The sending side. Copies share it; any thread may offer.
template <typename T>
class ThreadQueueSender {
 public:
  // Queues `value` without waiting. A full queue or a receiver that is gone
  // refuses it, and the value comes back to the caller.
  std::optional<T> offer(T value) const {
    auto& q = *senders_->queue;
    {
      std::lock_guard lock(q.mu);
      if (q.receiver_gone || q.items.size() >= q.capacity) return value;
      q.items.push_back(std::move(value));
    }
    q.ready.notify_one();
    return std::nullopt;
  }

 private:
  template <typename U>
  friend std::pair<ThreadQueueSender<U>, ThreadQueueReceiver<U>> make_thread_queue(std::size_t capacity);
  explicit ThreadQueueSender(std::shared_ptr<detail::ThreadQueueSenders<T>> s) : senders_(std::move(s)) {}
  std::shared_ptr<detail::ThreadQueueSenders<T>> senders_;
};

// The receiving side, owned by the serving thread. Releasing it releases every
// value still queued.
template <typename T>
class ThreadQueueReceiver {
 public:
  ThreadQueueReceiver(ThreadQueueReceiver&&) noexcept = default;
  ThreadQueueReceiver& operator=(ThreadQueueReceiver&& other) noexcept {
    if (this != &other) {
      disconnect();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ~ThreadQueueReceiver() { disconnect(); }

  // The next value, blocking while the queue is empty; nullopt once it is empty
  // and every sender has been released.
  std::optional<T> receive() {
    std::unique_lock lock(queue_->mu);
    queue_->ready.wait(lock, [&] { return !queue_->items.empty() || queue_->senders_gone; });
    if (queue_->items.empty()) return std::nullopt;
    T next = std::move(queue_->items.front());
    queue_->items.pop_front();
    return next;
  }

 private:
  template <typename U>
  friend std::pair<ThreadQueueSender<U>, ThreadQueueReceiver<U>> make_thread_queue(std::size_t capacity);
  explicit ThreadQueueReceiver(std::shared_ptr<detail::ThreadQueueState<T>> q) : queue_(std::move(q)) {}

  void disconnect() {
    if (!queue_) return;
    std::deque<T> abandoned;
    {
      std::lock_guard lock(queue_->mu);
      queue_->receiver_gone = true;
      abandoned.swap(queue_->items);
    }
    queue_.reset();
    // `abandoned` goes here, outside the lock.
  }

  std::shared_ptr<detail::ThreadQueueState<T>> queue_;
};

// A queue holding at most `capacity` waiting values, and its two sides.
template <typename T>
std::pair<ThreadQueueSender<T>, ThreadQueueReceiver<T>> make_thread_queue(std::size_t capacity) {
  auto queue = std::make_shared<detail::ThreadQueueState<T>>();
  queue->capacity = capacity;
  return {ThreadQueueSender<T>(std::make_shared<detail::ThreadQueueSenders<T>>(queue)),
          ThreadQueueReceiver<T>(queue)};
}

}  // namespace retort
