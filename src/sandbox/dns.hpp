// The DNS filter: the guest's resolver. A query for a name outside the run's
// allow-list, with more than one question, of a class other than IN or of a
// type outside kDnsForwardedTypes gets a REFUSED reply and an egress refusal.
// For any other the filter builds a query of its own: the name in lower case,
// the type, class IN, RD and an OPT record of one fixed payload size without
// the DO bit. Nothing else the guest chose travels on, since any bit it chooses
// could carry data to the upstream. The upstream's answer goes back with the
// question as the guest asked it (resolvers that vary the letter case of names
// compare it), cut to what the guest said it can take. What cannot be parsed
// gets no answer. UDP only; nothing here writes to standard output or standard
// error.
//
// The packet reader and the reply builder are synchronous (bytes in, values
// out); the coroutines below do the socket work. Datagrams come from the guest
// and are hostile: names are bounded, compression pointers are refused, only
// the run's guest is answered and at most kMaxDnsQueriesInFlight queries are
// served at once (more are dropped).
//
// Forwarded queries share one upstream socket per listener, connected so the
// kernel drops datagrams from anyone but the upstream; each goes out under an
// ID of its own, and an answer is relayed only when its ID and question
// section are those of a query still waiting.
//
// Threading: the listener serves both sockets on a thread of its own, waiting
// in poll(2) as a resolver does (each query wakes it twice, and hand-offs
// between the scheduler's threads cost more than a query's own work); its task
// on the scheduler only waits for that thread, and stops it when cancelled.
// The thread touches nothing of the scheduler but the egress queue.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "sandbox/egress.hpp"

namespace retort {

// Room for the largest UDP payload, so no datagram is cut into a corrupt message.
inline constexpr std::size_t kDnsMaxDatagram = 65535;
inline constexpr std::size_t kMaxDnsQueriesInFlight = 256;
// The query types forwarded: A, NS, CNAME, PTR, MX, TXT, AAAA, SRV, SVCB, HTTPS, CAA.
inline constexpr std::array<std::uint16_t, 11> kDnsForwardedTypes = {1, 2, 5, 12, 15, 16, 28, 33, 64, 65, 257};
// The UDP payload size every forwarded query announces (a size that crosses
// networks without fragments).
inline constexpr std::uint16_t kDnsUpstreamPayload = 1232;
// What a guest whose query has no OPT record can take.
inline constexpr std::size_t kDnsPlainPayload = 512;

struct DnsConfig {
  asio::ip::udp::endpoint upstream;
  // How long one forwarded query waits for its answer.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(5);
};

struct DnsQuestion {
  // Labels joined with "." (the root name is empty), each byte read as the
  // character of that code (Latin-1, so bytes 0x80-0xFF become U+0080-U+00FF),
  // in the case the guest sent.
  std::string name;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  // Every label byte is an ASCII letter, digit, "-" or "_": only such a name can be allowed.
  bool plain = true;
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

// The query the filter sends upstream for the one-question `query` parsed from
// `packet`: its ID, flags with only RD set, its question with the name in lower
// case and class IN, and an OPT record announcing kDnsUpstreamPayload.
std::string dns_forward_query(const DnsQuery& query, std::string_view packet);

// The payload size the OPT record of `packet` (parsed as `query`) announces,
// at least 512; nullopt when its query has none right after the question.
std::optional<std::uint16_t> dns_edns_payload(const DnsQuery& query, std::string_view packet);

// What the guest gets for the upstream's `answer` to a forwarded query: the
// question section, which starts the answer, as `guest_question` (the guest's
// own, which differs from the one sent only in letter case); no OPT record when
// the guest's query had none (`guest_payload` nullopt); and when the rest is
// longer than the guest can take, a header with TC set and the question alone.
// Nullopt when the answer's records cannot be read.
std::optional<std::string> dns_answer_for_guest(std::string_view answer, std::string_view guest_question,
                                                std::optional<std::uint16_t> guest_payload);

// The REFUSED reply to `query`: its ID, QR set, OPCODE and RD copied, RCODE 5,
// its questions as sent and nothing after them.
Result<std::string, DnsParseError> dns_refused_reply(std::string_view query);

// The queries forwarded upstream and not yet answered, at most `capacity`,
// each for at most `timeout`. Synchronous: the caller serializes its use.
class DnsPendingQueries {
 public:
  using Clock = std::chrono::steady_clock;
  DnsPendingQueries(std::size_t capacity, Clock::duration timeout) : capacity_(capacity), timeout_(timeout) {}

  // Who asked, and how the answer must look to it.
  struct Guest {
    asio::ip::udp::endpoint peer;
    std::string question;                       // its question section as sent
    std::optional<std::uint16_t> edns_payload;  // see dns_edns_payload
  };

  // Takes the well-formed query `packet` (its question section ending at
  // `question_end`) that the filter built for `guest`: the datagram to send
  // upstream, the same under an unused random ID; nullopt when `capacity`
  // queries are still waiting.
  std::optional<std::string> admit(std::string_view packet, std::size_t question_end, Guest guest,
                                   Clock::time_point now);

  struct Answer {
    asio::ip::udp::endpoint peer;
    std::string reply;  // dns_answer_for_guest of the upstream's answer, under the guest's own ID
  };
  // What to relay for the upstream datagram `answer`: nothing unless its ID
  // and question section are those of a query waiting and not yet expired,
  // which it then ends.
  std::optional<Answer> match(std::string_view answer, Clock::time_point now);

  std::size_t size() const { return pending_.size(); }

 private:
  struct Pending {
    std::uint16_t guest_id = 0;
    std::uint16_t qdcount = 0;
    Guest guest;
    std::string question;  // the query's question section as sent upstream
    Clock::time_point deadline;
  };
  void expire(Clock::time_point now);
  std::uint16_t random_id();

  std::size_t capacity_;
  Clock::duration timeout_;
  std::unordered_map<std::uint16_t, Pending> pending_;
  Clock::time_point earliest_deadline_ = Clock::time_point::max();
  // Random IDs drawn ahead in one batch: one system call for many queries.
  std::array<std::uint16_t, 256> random_ids_{};
  std::size_t random_ids_used_ = random_ids_.size();
};

// The first usable "nameserver" of `resolv_conf` on port 53, else a public resolver.
asio::ip::udp::endpoint dns_upstream_from_resolv_conf(const std::filesystem::path& resolv_conf = "/etc/resolv.conf");

// Receives datagrams from `guest`, refuses or forwards each and relays the
// upstream's answers. Takes `socket`'s descriptor over (the socket is left
// closed). Runs until cancelled or the descriptor fails.
awaitable<void> run_dns_listener(std::shared_ptr<asio::ip::udp::socket> socket, Allowlist allowlist,
                                 std::shared_ptr<const DnsConfig> config, std::shared_ptr<EgressQueue> events,
                                 asio::ip::address guest);

}  // namespace retort
