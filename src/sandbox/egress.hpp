// The run's egress allow-list and its refusals: what the proxy, the DNS filter
// and the drop-log reader send when they refuse something, and the queue that
// carries those refusals to the supervision loop.
//
// The queue has many senders (listeners and each of their tasks, on any thread)
// and one receiver. Sending never waits; once the receiver has closed the queue
// a refusal is dropped without a word. A guest can provoke refusals as fast as
// it can send packets, so the queue is bounded and refusals beyond a per-run
// rate are counted rather than recorded one by one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_out.hpp"
#include "base/runtime.hpp"
#include "core/run_spec.hpp"

namespace retort {

// One entry of the allow-list: a host text and, when the entry names one, its port.
struct AllowEntry {
  std::string host;
  std::optional<std::uint16_t> port;  // none: 443 and 80
  bool operator==(const AllowEntry&) const = default;
};

// The host names a run may reach, trimmed (Unicode White_Space), ASCII-lowercased,
// without empty entries or repeats, in the order first seen. An entry is a host
// text, optionally followed by ":port" (an IPv6 literal takes its port after
// its brackets); no scheme, trailing dot or wildcard is interpreted, so an entry
// allows exactly one host text and nothing below or above it. Built once before
// the listeners start and never changed; each connection or datagram reads its own copy.
class Allowlist {
 public:
  Allowlist() = default;
  // The entries as normalised texts, "host" or "host:port".
  const std::vector<std::string>& hosts() const { return hosts_; }
  const std::vector<AllowEntry>& entries() const { return entries_; }

 private:
  friend Allowlist build_allowlist(const std::vector<std::string>&, const std::vector<std::string>&);
  std::vector<std::string> hosts_;
  std::vector<AllowEntry> entries_;
};

// `defaults` then `endpoints`, normalised and merged.
Allowlist build_allowlist(const std::vector<std::string>& defaults, const std::vector<std::string>& endpoints);

// The run's list: the model-provider host its adapter talks to (for "aider" and
// "pi" the one its command line selects, if any), then the spec's "egress-endpoints".
Allowlist default_egress_hosts(const RunSpec& spec);

// Whether `host`, ASCII-lowercased, is the host of an entry (on any of its
// ports). A name from the guest is compared as it came: no white space of any
// kind is trimmed from it.
bool host_allowed(const Allowlist& allowlist, std::string_view host);

// Whether an entry allows `host` (compared as by `host_allowed`) on `port`: an
// entry with a port allows that port alone, one without allows 443 and 80.
bool destination_allowed(const Allowlist& allowlist, std::string_view host, std::uint16_t port);

enum class EgressProtocol { Http, Https, RawTcp, Dns };

// The transcript text of each protocol: "http", "https", "raw_tcp", "dns".
std::string_view egress_protocol_text(EgressProtocol protocol);

struct EgressEvent {
  std::string destination;
  std::string reason;
  EgressProtocol protocol = EgressProtocol::RawTcp;
};

// The payload of one "egress_denied" event: {"destination", "protocol", "reason"}.
Json egress_denied_payload(std::string_view destination, EgressProtocol protocol, std::string_view reason);

// Refusals recorded one by one per second, and the burst allowed above that rate.
inline constexpr double kRefusalsPerSecond = 100;
inline constexpr double kRefusalBurst = 200;
// Refusals waiting for the supervision loop; more are counted, not queued.
inline constexpr std::size_t kEgressQueueCapacity = 1024;

// The run's refusals on their way to the transcript. Sending never waits: a
// refusal over the rate, or one that finds the queue full, is counted, and at
// most once a second a summary ("N further refusals not recorded") takes the
// place of those counted.
class EgressQueue : public Channel<EgressEvent> {
 public:
  using Clock = std::chrono::steady_clock;
  EgressQueue(const Executor& ex, std::size_t capacity) : Channel<EgressEvent>(ex, capacity) {}

  // Offers `event` without waiting; dropped when the receiver is gone.
  void offer(EgressEvent event, Clock::time_point now = Clock::now());
  // The summary of the refusals counted and not yet reported, if any; for the end of the run.
  std::optional<EgressEvent> take_unrecorded_summary();

 private:
  std::mutex mu_;
  double tokens_ = kRefusalBurst;
  std::optional<Clock::time_point> refilled_;
  std::uint64_t unrecorded_ = 0;
  Clock::time_point unrecorded_since_{};
  EgressProtocol unrecorded_protocol_ = EgressProtocol::RawTcp;
};

// The summary event of `count` refusals not recorded.
EgressEvent unrecorded_refusals_event(std::uint64_t count, EgressProtocol protocol);

inline std::shared_ptr<EgressQueue> make_egress_queue(const Executor& ex,
                                                      std::size_t capacity = kEgressQueueCapacity) {
  return std::make_shared<EgressQueue>(ex, capacity);
}

inline void send_egress_event(EgressQueue& queue, EgressEvent event) { queue.offer(std::move(event)); }

// Bounds the tasks a listener runs at once: a task takes a slot before it starts
// and gives it back when its `TaskSlot` goes. Safe from any thread.
class TaskLimit {
 public:
  TaskLimit(const Executor& ex, std::size_t limit) : slots_(ex, limit) {}

  // Takes a slot if one is free.
  bool try_acquire() { return slots_.try_send(asio::error_code{}, true); }
  // Waits for a free slot; false when the wait was cancelled.
  awaitable<bool> acquire() {
    asio::error_code none;
    auto [ec] = co_await slots_.async_send(none, true, use_tuple);
    co_return !ec;
  }
  void release() {
    slots_.try_receive([](asio::error_code, bool) {});
  }

 private:
  Channel<bool> slots_;  // one value per slot taken
};

// One taken slot of a `TaskLimit`, given back when it goes.
class TaskSlot {
 public:
  explicit TaskSlot(std::shared_ptr<TaskLimit> limit) : limit_(std::move(limit)) {}
  TaskSlot(TaskSlot&&) noexcept = default;
  TaskSlot& operator=(TaskSlot&&) noexcept = delete;
  ~TaskSlot() {
    if (limit_) limit_->release();
  }

 private:
  std::shared_ptr<TaskLimit> limit_;
};

}  // namespace retort
