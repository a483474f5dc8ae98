// The run's egress allow-list and its refusals: what the proxy, the DNS filter
// and the drop-log reader send when they refuse something, and the queue that
// carries those refusals to the supervision loop.
//
// The queue has many senders (listeners and each of their tasks, on any thread)
// and one receiver. Sending never waits; once the receiver has closed the queue
// a refusal is dropped without a word.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_out.hpp"
#include "base/runtime.hpp"
#include "core/run_spec.hpp"

namespace retort {

// The host names a run may reach, trimmed (Unicode White_Space), ASCII-lowercased,
// without empty entries or repeats, in the order first seen. Entries are whole
// texts: no port, scheme, trailing dot or wildcard is interpreted, so an entry
// allows exactly one host text and nothing below or above it. Built once before
// the listeners start and never changed; each connection or datagram reads its own copy.
class Allowlist {
 public:
  Allowlist() = default;
  const std::vector<std::string>& hosts() const { return hosts_; }

 private:
  friend Allowlist build_allowlist(const std::vector<std::string>&, const std::vector<std::string>&);
  std::vector<std::string> hosts_;
};

// `defaults` then `endpoints`, normalised and merged.
Allowlist build_allowlist(const std::vector<std::string>& defaults, const std::vector<std::string>& endpoints);

// The run's list: the model-provider host its adapter talks to (for "aider" and
// "pi" the one its command line selects, if any), then the spec's "egress-endpoints".
Allowlist default_egress_hosts(const RunSpec& spec);

// Whether `host`, trimmed and ASCII-lowercased, is an entry.
bool host_allowed(const Allowlist& allowlist, std::string_view host);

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

using EgressQueue = Channel<EgressEvent>;

// A queue without a practical bound: a refusal is never held back by a slow reader.
inline std::shared_ptr<EgressQueue> make_egress_queue(const Executor& ex) {
  return std::make_shared<EgressQueue>(ex, std::numeric_limits<std::size_t>::max());
}

// Offers `event` without waiting; dropped when the receiver is gone.
inline void send_egress_event(EgressQueue& queue, EgressEvent event) {
  queue.try_send(asio::error_code{}, std::move(event));
}

// Bounds the tasks a listener runs at once: a task takes a slot before it starts
// and gives it back when its `TaskSlot` goes. Safe from any thread.
class TaskLimit {
 public:
  TaskLimit(const Executor& ex, std::size_t limit) : slots_(ex, limit) {}

  // Takes a slot if one is free.
  bool try_acquire() { return slots_.try_send(asio::error_code{}, true); }
  // Waits for a free slot; false when the wait was cancelled.
  awaitable<bool> acquire() {
    auto [ec] = co_await slots_.async_send(asio::error_code{}, true, use_tuple);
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
