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

#include "base/runtime.hpp"

namespace retort {

enum class EgressProtocol { Http, Https, RawTcp, Dns };

// The transcript text of each protocol: "http", "https", "raw_tcp", "dns".
std::string_view egress_protocol_text(EgressProtocol protocol);

struct EgressEvent {
  std::string destination;
  std::string reason;
  EgressProtocol protocol = EgressProtocol::RawTcp;
};

using EgressQueue = Channel<EgressEvent>;

// A queue without a practical bound: a refusal is never held back by a slow reader.
inline std::shared_ptr<EgressQueue> make_egress_queue(const Executor& ex) {
  return std::make_shared<EgressQueue>(ex, std::numeric_limits<std::size_t>::max());
}

// Offers `event` without waiting; dropped when the receiver is gone.
inline void send_egress_event(EgressQueue& queue, EgressEvent event) {
  queue.try_send(asio::error_code{}, std::move(event));
}

}  // namespace retort
