// The DNS filter: the guest's resolver. A query for a name outside the run's
// allow-list gets a REFUSED reply and an egress refusal; any other query goes
// to the upstream resolver and its answer back to the guest unchanged. What
// cannot be parsed gets no answer. UDP only; nothing here writes to standard
// output or standard error.
//
// The packet reader and the reply builder are synchronous (bytes in, values
// out); the coroutines below do the socket work. Datagrams come from the guest
// and are hostile: names are bounded, compression pointers are refused, only
// the run's guest is answered and at most kMaxDnsQueriesInFlight queries are
// served at once (more are dropped).
//
// Threading: the listening socket is read by the listener alone; query tasks
// send their replies through its descriptor directly, which the kernel allows
// from any thread.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "sandbox/egress.hpp"

namespace retort {

// Room for the largest UDP payload, so no datagram is cut into a corrupt message.
inline constexpr std::size_t kDnsMaxDatagram = 65535;
inline constexpr std::size_t kMaxDnsQueriesInFlight = 256;

struct DnsConfig {
  asio::ip::udp::endpoint upstream;
  // How long one forwarded query waits for its answer.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(5);
};

struct DnsQuestion {
  // Labels joined with "." (the root name is empty), each byte read as the
  // character of that code (Latin-1, so bytes 0x80-0xFF become U+0080-U+00FF)
  // and ASCII-lowercased.
  std::string name;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  bool operator==(const DnsQuestion&) const = default;
};

struct DnsQuery {
  std::vector<DnsQuestion> questions;
  std::size_t end = 0;  // first byte after the question section
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t qdcount = 0;
  std::uint16_t ancount = 0;
  std::uint16_t nscount = 0;
  std::uint16_t arcount = 0;
};

enum class DnsParseError {
  TooShort,      // under 12 bytes
  NoQuestions,   // question count 0
  Truncated,     // a name, or its type and class, runs past the end
  LabelTooLong,  // a length byte of 64 or more (every compression pointer too)
  NameTooLong,   // the labels' lengths plus one each add up to more than 255
};

// The header and questions of `packet`; later sections are not looked at.
Result<DnsQuery, DnsParseError> dns_question_names(std::string_view packet);

// The REFUSED reply to `query`: its ID, QR set, OPCODE and RD copied, RCODE 5,
// its questions as sent and nothing after them.
Result<std::string, DnsParseError> dns_refused_reply(std::string_view query);

// Sends `query` to the upstream from a socket of its own, connected so that
// only the upstream's datagrams count, and returns the answer whole.
awaitable<Result<std::string>> dns_forward_upstream(std::string_view query, const DnsConfig& config);

// The first usable "nameserver" of `resolv_conf` on port 53, else a public resolver.
asio::ip::udp::endpoint dns_upstream_from_resolv_conf(const std::filesystem::path& resolv_conf = "/etc/resolv.conf");

// Answers one datagram, or drops it.
awaitable<void> handle_dns_query(std::string packet, asio::ip::udp::endpoint peer, Allowlist allowlist,
                                 std::shared_ptr<const DnsConfig> config, std::shared_ptr<asio::ip::udp::socket> socket,
                                 std::shared_ptr<EgressQueue> events);

// Receives datagrams from `guest` and answers each on a task of its own. Runs
// until cancelled or the socket is closed.
awaitable<void> run_dns_listener(std::shared_ptr<asio::ip::udp::socket> socket, Allowlist allowlist,
                                 std::shared_ptr<const DnsConfig> config, std::shared_ptr<EgressQueue> events,
                                 asio::ip::address guest);

}  // namespace retort
